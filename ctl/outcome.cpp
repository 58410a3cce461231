#include "ctl/outcome.h"

std::string ExchangeCauseText(ExchangeCause cause, const std::string& causeText) {
  switch (cause) {
    case ExchangeCause::Answered: return "answered";
    case ExchangeCause::Refused: return causeText.empty() ? "connection refused" : causeText;
    case ExchangeCause::TimedOut: return "timed out";
    case ExchangeCause::Closed: return "connection closed";
    case ExchangeCause::SoapFault: return "SOAP fault: " + causeText;
    case ExchangeCause::HttpStatus: return "HTTP status " + causeText;
    case ExchangeCause::Unreadable: return "unreadable reply";
    case ExchangeCause::NoAddress: return "not a device address";
    case ExchangeCause::Cancelled: return "cancelled";
    case ExchangeCause::Failed: break;
  }
  return "exchange failed";
}

void WordOutcome(const ops::Outcome& o, DeviceOutcome* out) {
  out->answered = o.answered > 0;
  out->hasResult = o.hasResult;
  out->result = o.result;
  out->ok = o.ok;
  if (o.requests == 0) {
    out->detail = "nothing sent";
  } else if (o.answered == 0) {
    out->detail = ExchangeCauseText(o.cause, o.causeText);
  } else if (o.answered < o.requests) {
    out->detail = "answered " + std::to_string(o.answered) + " of " + std::to_string(o.requests) + " requests (" +
                  ExchangeCauseText(o.cause, o.causeText) + ")";
  } else if (o.refused) {
    out->detail = "refused";
  }
}
