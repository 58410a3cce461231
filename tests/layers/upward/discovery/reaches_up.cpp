// Runs against the layers on purpose: the check must name this line.
#include "command/exchange.h"
