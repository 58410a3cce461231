#include "operations/labels.h"

#include "platform/print_queue.h"

namespace ops {

namespace {

// One check-and-print at a time in the process: two stations' threads must not both
// find a UID unprinted.
std::mutex g_printMutex;

Outcome Started(Operation op, const Device& device) {
  Outcome out;
  out.operation = op;
  out.device = device;
  return out;
}

LabelResult Failed(Outcome out, std::string failure, bool final = false) {
  out.ok = false;
  out.failure = std::move(failure);
  return {std::move(out), false, final};
}

// Writes the intent; on failure the result says why and nothing is done.
std::optional<LabelResult> Intent(ledger::Ledger& ledger, const ledger::Intent& intent, Outcome& out, std::string* id) {
  const ledger::Written written = ledger.RecordIntent(intent);
  if (written.ok()) {
    *id = written.id;
    return std::nullopt;
  }
  out.notRecorded = true;
  out.ledgerError = written.error.message;
  const char* what = intent.operation == Operation::Print ? "the print" : "the label";
  return Failed(out, std::string("the ledger cannot record ") + what + ": " + written.error.message);
}

// The outcome on record; a failure to write it fails the step, with `done` saying what
// was done all the same, and `finalIfDone` whether trying again is then ruled out.
LabelResult Settle(ledger::Ledger& ledger, const std::string& id, Outcome out, const std::string& done,
                   bool finalIfDone = false) {
  ledger::Outcome outcome;
  outcome.result = out.ok                                  ? ledger::Result::Ok
                   : out.cause == ExchangeCause::Cancelled ? ledger::Result::Cancelled
                                                           : ledger::Result::Failed;
  outcome.cause = out.failure;
  const ledger::Written written = ledger.RecordOutcome(id, outcome);
  if (written.ok()) return {std::move(out), false, false};
  const bool final = finalIfDone && out.ok;
  out.ledgerError = written.error.message;
  return Failed(std::move(out), done + "the ledger cannot record it: " + written.error.message, final);
}

bool IsPrint(const ledger::Entry& e) { return e.intent.operation == Operation::Print; }

}  // namespace

std::string PrintTitle(const std::string& uid, const std::string& mac) { return "Sorbeck label " + uid + " " + mac; }

LabelResult MakeLabel(const Device& device, const std::string& uid, const MakeLabelFiles& make, ledger::Ledger* ledger,
                      std::size_t maxUidBytes) {
  Outcome out = Started(Operation::Label, device);
  if (uid.empty()) return Failed(out, "the device reports no P2P UID");
  std::string id;
  if (ledger) {
    ledger::Intent intent = IntentFor(Operation::Label, device);
    intent.uid = uid;
    if (auto refused = Intent(*ledger, intent, out, &id)) return *refused;
  }
  const std::optional<LabelFiles> files = make(device.mac, uid);
  if (!files) {
    out.cause = ExchangeCause::Cancelled;
    out.failure = "interrupted";
    if (ledger) Settle(*ledger, id, out, "");
    return {out, true, false};
  }
  out.ok = files->ok();
  out.failure = files->error;
  out.file = files->png;
  if (!ledger) return {out, false, !out.ok && uid.size() > maxUidBytes};
  LabelResult result = Settle(*ledger, id, out, out.ok ? "made, but " : "");
  if (!files->ok()) result.final = uid.size() > maxUidBytes;
  return result;
}

std::optional<ledger::Entry> PrintedElsewhere(const std::vector<ledger::Entry>& records, const std::string& mac) {
  for (const ledger::Entry& e : records) {
    if (!IsPrint(e) || e.intent.mac == mac) continue;
    if (e.outcome.result == ledger::Result::Ok || e.outcome.result == ledger::Result::Unknown) return e;
  }
  return std::nullopt;
}

std::optional<ledger::Entry> PrintUnsettled(const std::vector<ledger::Entry>& records, const std::string& mac) {
  for (const ledger::Entry& e : records)
    if (IsPrint(e) && e.intent.mac == mac && e.outcome.result == ledger::Result::Unknown) return e;
  return std::nullopt;
}

LabelResult PrintLabel(const Device& device, const std::string& uid, const std::string& png, const std::string& queue,
                       ledger::Ledger& ledger) {
  Outcome out = Started(Operation::Print, device);
  std::lock_guard<std::mutex> lock(g_printMutex);
  const ledger::Answer<ledger::Entry> records = ledger.UidFileHistory(uid);
  if (records.error) return Failed(out, "the ledger cannot be read: " + records.error.message);
  if (const auto other = PrintedElsewhere(records.rows, device.mac))
    return Failed(out, "UID " + uid + " was printed for " + other->intent.mac + " already; not printed again", true);
  const std::string title = PrintTitle(uid, device.mac);
  if (const auto unsettled = PrintUnsettled(records.rows, device.mac)) {
    const JobLookup job = FindPrintJob(queue, title);
    if (!job.error.empty()) return Failed(out, job.error);
    Outcome found = out;
    found.ok = job.job > 0;
    found.printJob = job.job;
    found.failure = job.job > 0 ? "" : "not on the queue: never printed";
    ledger::Outcome settled{found.ok ? ledger::Result::Ok : ledger::Result::Failed,
                            job.job > 0 ? "found on the queue as job " + std::to_string(job.job) : found.failure, ""};
    const ledger::Written written = ledger.RecordOutcome(unsettled->id, settled);
    if (!written.ok()) return Failed(out, "the ledger cannot record the print: " + written.error.message);
    if (found.ok) return {found, false, false};
  }
  ledger::Intent intent = IntentFor(Operation::Print, device);
  intent.uid = uid;
  intent.printQueue = queue;
  std::string id;
  if (auto refused = Intent(ledger, intent, out, &id)) return *refused;
  const PrintResult printed = PrintFile(queue, png, title);
  out.ok = printed.ok();
  out.printJob = printed.job;
  out.failure = printed.error;
  // Printed but not on record: never printed again, so it is not tried again either.
  return Settle(ledger, id, out, out.ok ? "printed, but " : "", true);
}

}  // namespace ops
