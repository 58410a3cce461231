// A program's main may open a window.
#include "qr/ui/qrcode_dlg.h"
