#pragma once
// The gSOAP context of one exchange, with every input setting the client reads a
// device's response under. Private to the command layer and its fuzz harness.
#include <string>

#include "command/exchange.h"

struct soap;

// Fresh context: UTF-8 strings, children matched by local name, the time-outs of
// `settings`, a whole-message deadline and the response limit. Own it with a
// SoapContextPtr (command/owners.h). Null when out of memory.
soap* NewExchangeContext(const ExchangeSettings& settings);

// A text of the response body as the device sent its bytes (UTF-8 or GBK alike), from
// what gSOAP parsed under such a context; a character reference beyond U+00FF is given
// as its UTF-8, one from U+0080 to U+00FF as that byte.
std::string DeviceBytes(const char* parsed);
