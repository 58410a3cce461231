// The window shell may include any feature's widgets.
#include "upgrade/ui/up_load_dialog.h"
