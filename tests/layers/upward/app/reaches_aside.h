// Beside, not below: the check must name this line.
#include "ctl/report.h"
