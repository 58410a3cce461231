// Headless code reaching a window: the check must name this line.
#include "upgrade/ui/up_load_dialog.h"
