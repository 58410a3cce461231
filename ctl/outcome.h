#pragma once
// Words an operation's outcome for the reports.
#include <string>

#include "command/exchange.h"
#include "ctl/report.h"
#include "operations/device_operations.h"

// Why one exchange ended, in the short stable words of the reports: "connection
// refused", "unreachable", "timed out", "connection closed", "SOAP fault: <the
// device's faultstring>", "HTTP status <n>", "unreadable reply", "not a device
// address", "cancelled", "exchange failed"; "answered" for an answered one.
std::string ExchangeCauseText(ExchangeCause cause, const std::string& causeText);

// Fills answered / hasResult / result / ok / detail of `out` from the outcome of a
// command's exchanges: when none was answered the detail is the first failure's
// cause; "answered n of m requests (<cause>)" when some were lost; "refused" when a
// reply's "result" was not "ok".
void WordOutcome(const ops::Outcome& o, DeviceOutcome* out);
