#pragma once
// The gSOAP context of one exchange, with every input setting the client reads a
// device's response under. Private to the command layer and its fuzz harness.
#include "command/exchange.h"

struct soap;

// Fresh context: UTF-8 strings, children matched by local name, the time-outs of
// `settings`, a whole-message deadline and the response limit. Own it with a
// SoapContextPtr (command/owners.h). Null when out of memory.
soap* NewExchangeContext(const ExchangeSettings& settings);
