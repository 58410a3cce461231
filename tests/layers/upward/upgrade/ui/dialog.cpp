// Widget code may use the widget code of the folders below it.
#include "core/ui/window_thread.h"
#include "upgrade/upload_thread.h"
