#include "ctl/outcome.h"

void WordOutcome(const ops::Outcome& o, DeviceOutcome* out) {
  out->answered = o.answered > 0;
  out->hasResult = o.hasResult;
  out->result = o.result;
  out->ok = o.ok;
  out->detail = FailureWords(o);
  if (o.notRecorded) {
    out->notRecorded = true;
    out->detail = "not sent: the ledger cannot record it (" + o.ledgerError + ")";
  } else if (!o.ledgerError.empty()) {
    out->detail += (out->detail.empty() ? "" : "; ") + ("outcome not recorded: " + o.ledgerError);
  }
}
