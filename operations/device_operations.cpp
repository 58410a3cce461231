/*
 * Carries out one operation on one device and turns the raw exchanges into an outcome, with a
 * ledger record around it where one is wanted. Run writes the intent, RunExchanges talks to the
 * device through a client of its own, Judge sums up the client's responses, and LedgerOutcome
 * words the result for the record. A UID takes a longer way: TakeUid writes its intent while the
 * file is still in the pool, and UidParams carries that intent's id to Run, which then adds only
 * the outcome.
 */
#include "operations/device_operations.h"

#include <cjson/cJSON.h>

#include <algorithm>
#include <memory>

#include "command/endpoint.h"
#include "command/owners.h"
#include "operations/uids.h"

namespace ops {

// Takes the exchanges in the order they were made. With "ok", then a result of "busy", then a
// time-out, it gives requests 3, answered 2, refused with result "busy", cause TimedOut, and ok
// false.
Outcome Judge(const Device& device, const std::vector<ExchangeResult>& exchanges) {
  Outcome out;
  out.device = device;
  out.requests = exchanges.size();
  bool firstFailure = true;
  for (const ExchangeResult& r : exchanges) {
    if (!r.Answered()) {
      if (firstFailure) {
        out.cause = r.cause;
        out.causeText = r.causeText;
        firstFailure = false;
      }
      continue;
    }
    ++out.answered;
    // From here on the exchange counts as answered whatever its text holds; a reply with no
    // readable "result" adds neither a result nor a refusal.
    if (!r.hasText || r.head.cmdLength == 0) continue;
    // A terminated copy of the head's length: older cJSON releases read past the
    // given length of an unterminated text (CVE-2023-53154).
    const std::string text = r.text.substr(0, std::min<std::size_t>(r.head.cmdLength, r.text.size()));
    const JsonPtr doc(cJSON_Parse(text.c_str()));
    if (!doc) continue;
    const cJSON* result = cJSON_GetObjectItem(doc.get(), "result");
    if (result == nullptr) continue;
    // The first refusal is the one reported; otherwise the last "ok".
    if (!out.refused) {
      // Stored before `refused` is set below, so the first refusal's own text gets in and later
      // replies can no longer replace it.
      out.hasResult = true;
      out.result = cJSON_IsString(result) ? result->valuestring : "(not a text)";
    }
    if (!cJSON_IsString(result) || std::string(result->valuestring) != "ok") out.refused = true;
  }
  out.ok = out.AllAnswered() && !out.refused;
  return out;
}

namespace {

// A query with a reply document, read as the window reads it.
template <typename Reply>
Outcome Query(Operation op, const Device& device, CommandClient& client,
              void (CommandClient::*ask)(std::unique_ptr<char[]>*, int*), Reply (*read)(const char*, int),
              Reply Outcome::*into) {
  // The reply's buffer belongs to this function and lives until `read` has made a typed value of
  // it. Judge still supplies the counts and the cause.
  std::unique_ptr<char[]> reply;
  int length = 0;
  (client.*ask)(&reply, &length);
  Outcome out = Judge(device, client.Responses());
  out.operation = op;
  out.*into = read(reply.get(), length);
  // Replaces Judge's verdict: for a read, the document decides, not a "result" of "ok".
  out.ok = (out.*into).status == ReplyStatus::Success;
  return out;
}

}  // namespace

namespace {

Outcome RunExchanges(Operation op, const Params& params, const Device& device, const RunControl& control) {
  char endpoint[256];
  GetDeviceEndpointForIp(DeviceAddressOrNothing(device.ip), endpoint);
  // A new client for each run, so that Responses() below holds this operation's exchanges and no
  // earlier ones.
  CommandClient client(endpoint, control.cancel, control.exchange);
  switch (op) {
    case Operation::Reboot: client.RebootDevice(); break;
    case Operation::Restore: client.RestoreSimple(); break;
    case Operation::SyncTime: client.SyncTime(); break;
    case Operation::Ptz: client.PtzControl(params.ptzIndex); break;
    case Operation::Sound: SendSoundClip(client); break;
    case Operation::Encode: client.SetStreamConfig(params.encode); break;
    case Operation::Osd: client.SetOsdConfig(params.osd); break;
    case Operation::SetUid:
      client.SetUidData(params.uidBase64.c_str(), static_cast<int>(params.uidBase64.size()));
      break;
    case Operation::SdCard:
      return Query(op, device, client, &CommandClient::GetSdCardInfo, &ReadSdCardReply, &Outcome::sd);
    case Operation::Wifi: return Query(op, device, client, &CommandClient::GetWifiList, &ReadWifiReply, &Outcome::wifi);
    case Operation::Upgrade:
    case Operation::Verify:
    case Operation::Label:
    case Operation::Print: break;  // not exchanges: operations/upgrader.h, verify.h, labels.h
  }
  Outcome out = Judge(device, client.Responses());
  out.operation = op;
  return out;
}

}  // namespace

// Only the Base64 text is for sending; the name and the digest are what the ledger gets to know of
// the file.
Params UidParams(const UidTakeResult& taken) {
  Params p;
  p.uidBase64 = taken.base64;
  p.uidFile = taken.file.name;
  p.uidSha256 = ledger::Sha256Hex(taken.content);
  return p;
}

// A take made without a ledger has an empty intentId, and Run then writes the intent itself if it
// has a ledger.
Params UidParams(const UidTake& take) {
  Params p = UidParams(take.taken);
  p.intentId = take.intentId;
  return p;
}

ledger::Intent IntentFor(Operation op, const Device& device) {
  ledger::Intent intent;
  intent.operation = op;
  intent.mac = device.mac;
  intent.address = device.ip;
  intent.firmwareBefore = device.firmware;
  // What the device reported before: its arrival is read back by the change.
  if (op == Operation::SetUid) intent.uid = device.uid;
  return intent;
}

namespace {

// Stored at the start of the cause by TakeUid and looked for by NeverSent. Changing the text would
// leave entries already on record unrecognised.
constexpr const char* kNotSent = "not sent: ";

}  // namespace

// rfind from position 0 matches only at the start, so a cause that merely contains the words
// elsewhere does not count.
bool NeverSent(const ledger::Entry& e) {
  return e.outcome.result == ledger::Result::Failed && e.outcome.cause.rfind(kNotSent, 0) == 0;
}

// The two steps set here hold references to `out` and to the arguments, so they may run only
// inside TakeUidFromPool, before this function returns. Without a ledger the caller's own steps
// are used as they came.
UidTake TakeUid(const std::string& poolFolder, UidTakeSteps steps, const std::function<Device()>& device,
                ledger::Ledger* ledger, bool localDecisions) {
  UidTake out;
  if (ledger) {
    steps.check = [&](const UidPoolFile& file, const std::string& content) {
      // `device` is asked again at each step instead of once at the start, so each step works with
      // the device as it is known at that moment.
      return CheckUidFile(*ledger, file, ledger::Sha256Hex(content), device().mac, localDecisions);
    };
    steps.record = [&](const UidPoolFile& file, const std::string& content) {
      ledger::Intent intent = IntentFor(Operation::SetUid, device());
      intent.uidFile = file.name;
      intent.uidSha256 = ledger::Sha256Hex(content);
      const ledger::Written written = ledger->RecordIntent(intent);
      if (!written.ok()) {
        out.ledgerError = written.error.message;
        // False refuses the take: the file must not leave the pool without a record. The ledger's
        // reason is kept for the caller.
        return false;
      }
      out.intentId = written.id;
      return true;
    };
  }
  out.taken = TakeUidFromPool(poolFolder, steps);
  // An intent is on record but the file was not taken. Without an outcome the entry would stay
  // open and look like a change that may have reached the device; this one closes it as Failed
  // with a cause NeverSent recognises.
  if (!out.intentId.empty() && out.taken.status != UidTakeStatus::Taken) {
    ledger::Outcome notSent;
    notSent.result = ledger::Result::Failed;
    notSent.cause = std::string(kNotSent) + (out.taken.status == UidTakeStatus::MoveFailed
                                                 ? "the file could not be moved to UsedEncrypts"
                                                 : "the file was replaced or changed while it was taken");
    const ledger::Written written = ledger->RecordOutcome(out.intentId, notSent);
    if (!written.ok()) out.ledgerError = written.error.message;
  }
  return out;
}

// `causeText` is used for a refused connection, a SOAP fault and an HTTP status only: "404" gives
// "HTTP status 404".
std::string CauseWords(ExchangeCause cause, const std::string& causeText) {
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

// The order of the tests decides the words. An operation's own failure comes first, then missing
// answers, and "refused" only when every request was answered. Of two requests with one timed out
// it says "answered 1 of 2 requests (timed out)", even if the other was refused.
std::string FailureWords(const Outcome& o) {
  if (!o.failure.empty()) return o.failure;
  if (ops::Row(o.operation).runs != Runs::Exchange) return "";
  if (o.requests == 0) return "nothing sent";
  if (o.answered == 0) return CauseWords(o.cause, o.causeText);
  if (o.answered < o.requests)
    return "answered " + std::to_string(o.answered) + " of " + std::to_string(o.requests) + " requests (" +
           CauseWords(o.cause, o.causeText) + ")";
  if (o.refused) return "refused";
  return "";
}

// Cancellation is tested before refusal, so a run refused once and then cancelled is recorded as
// Cancelled. Refusal in turn goes before plain failure: one refused and one timed-out request give
// Refused, with the count of answers as the cause.
ledger::Outcome LedgerOutcome(const Outcome& o) {
  ledger::Outcome out;
  out.result = o.ok                                  ? ledger::Result::Ok
               : o.cause == ExchangeCause::Cancelled ? ledger::Result::Cancelled
               : o.refused                           ? ledger::Result::Refused
                                                     : ledger::Result::Failed;
  out.cause = FailureWords(o);
  return out;
}

Outcome Run(Operation op, const Params& params, const Device& device, const RunControl& control) {
  // Operations that are never on record, such as the reads and the head's steps, go straight to
  // the device even with a ledger.
  if (!control.ledger || !Recorded(op)) return RunExchanges(op, params, device, control);
  std::string id = params.intentId;
  if (id.empty()) {
    ledger::Intent intent = IntentFor(op, device);
    intent.uidFile = params.uidFile;
    intent.uidSha256 = params.uidSha256;
    const ledger::Written written = control.ledger->RecordIntent(intent);
    // Returns before RunExchanges, so the device is left as it was.
    if (!written.ok()) {
      Outcome out;
      out.operation = op;
      out.device = device;
      out.notRecorded = true;
      out.ledgerError = written.error.message;
      return out;
    }
    id = written.id;
  }
  Outcome out = RunExchanges(op, params, device, control);
  const ledger::Written done = control.ledger->RecordOutcome(id, LedgerOutcome(out));
  // The exchanges are over by now, so a failed write leaves `ok` and the rest of the outcome as
  // they are and only adds the ledger's error.
  if (!done.ok()) out.ledgerError = done.error.message;
  return out;
}

}  // namespace ops
