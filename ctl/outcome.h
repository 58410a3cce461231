#pragma once
// Words an operation's outcome for the reports.
#include <string>

#include "command/exchange.h"
#include "ctl/report.h"
#include "operations/device_operations.h"

// Fills answered / hasResult / result / ok / detail of `out` from the outcome of a
// command's exchanges: when none was answered the detail is the first failure's
// cause; "answered n of m requests (<cause>)" when some were lost; "refused" when a
// reply's "result" was not "ok"; and what the ledger could not record.
void WordOutcome(const ops::Outcome& o, DeviceOutcome* out);
