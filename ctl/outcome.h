#pragma once
// Turns the responses of a device's exchanges into its reported outcome.
#include <string>
#include <vector>

#include "command/exchange.h"
#include "ctl/report.h"

// Why one exchange ended, in the short stable words of the reports: "connection
// refused", "unreachable", "timed out", "connection closed", "SOAP fault: <the
// device's faultstring>", "HTTP status <n>", "unreadable reply", "not a device
// address", "exchange failed"; "answered" for an answered one.
std::string ExchangeCauseText(const ExchangeResult& r);

// Fills answered / hasResult / result / ok / detail of `out` from the responses of one
// command's exchanges, in order (two for the encoding, one per piece for the sound
// clip). Succeeds only when every exchange was answered and no reply that carries
// "result" holds anything but "ok"; when none was answered the detail is the first
// failure's cause. A reply counts as the core counts it: present
// only with a text and a length above 0.
void JudgeExchanges(const std::vector<ExchangeResult>& responses, DeviceOutcome* out);
