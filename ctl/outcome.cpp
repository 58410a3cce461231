#include "ctl/outcome.h"

#include <cjson/cJSON.h>

#include <algorithm>
#include <string>

#include "command/owners.h"

std::string ExchangeCauseText(const ExchangeResult& r) {
  switch (r.cause) {
    case ExchangeCause::Answered: return "answered";
    case ExchangeCause::Refused: return r.causeText.empty() ? "connection refused" : r.causeText;
    case ExchangeCause::TimedOut: return "timed out";
    case ExchangeCause::Closed: return "connection closed";
    case ExchangeCause::SoapFault: return "SOAP fault: " + r.causeText;
    case ExchangeCause::HttpStatus: return "HTTP status " + r.causeText;
    case ExchangeCause::Unreadable: return "unreadable reply";
    case ExchangeCause::NoAddress: return "not a device address";
    case ExchangeCause::Cancelled: return "cancelled";
    case ExchangeCause::Failed: break;
  }
  return "exchange failed";
}

void JudgeExchanges(const std::vector<ExchangeResult>& responses, DeviceOutcome* out) {
  out->answered = false;
  out->hasResult = false;
  out->result.clear();
  out->ok = false;
  if (responses.empty()) {
    out->detail = "nothing sent";
    return;
  }
  std::size_t answered = 0;
  bool refused = false;
  const ExchangeResult* firstUnanswered = nullptr;
  for (const auto& r : responses) {
    if (!r.Answered()) {
      if (!firstUnanswered) firstUnanswered = &r;
      continue;
    }
    ++answered;
    if (!r.hasText || r.head.cmdLength == 0) continue;
    // A terminated copy of the head's length: older cJSON releases read past the
    // given length of an unterminated text (CVE-2023-53154).
    const std::string text = r.text.substr(0, std::min<std::size_t>(r.head.cmdLength, r.text.size()));
    const JsonPtr doc(cJSON_Parse(text.c_str()));
    if (!doc) continue;
    const cJSON* result = cJSON_GetObjectItem(doc.get(), "result");
    if (result != nullptr) {
      const bool isOk = cJSON_IsString(result) && std::string(result->valuestring) == "ok";
      // The first refusal is the one reported; otherwise the last "ok".
      if (!refused) {
        out->hasResult = true;
        out->result = cJSON_IsString(result) ? result->valuestring : "(not a text)";
      }
      if (!isOk) refused = true;
    }
  }
  out->answered = answered > 0;
  if (answered == 0) {
    out->detail = ExchangeCauseText(*firstUnanswered);
  } else if (answered < responses.size()) {
    out->detail = "answered " + std::to_string(answered) + " of " + std::to_string(responses.size()) + " requests (" +
                  ExchangeCauseText(*firstUnanswered) + ")";
  } else if (refused) {
    out->detail = "refused";
  } else {
    out->ok = true;
  }
}
