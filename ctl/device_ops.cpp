/*
 * Runs one command on one device and puts the result into words for the report. RunDeviceCommand
 * copies the target, stops at a target error, and for SetUid first has TakeUid take a file from
 * the pool. Only then does it call ops::Run, whose outcome WordOutcome words; answered reads get
 * their detail from WordRead instead.
 */
#include "ctl/device_ops.h"

#include <cmath>
#include <cstring>

#include "command/replies.h"
#include "ctl/outcome.h"
#include "devicelist/uid_pool.h"

namespace {

// Gives the first pool file to `target`; false (with the reason in out->detail) when
// none may be sent. The file has left the pool exactly when this returns true, and with
// a ledger its intent went on record before it left.
bool TakeUid(const CommandRequest& request, const ResolvedTarget& target, ops::Params* params, DeviceOutcome* out) {
  // Held until the function returns, the operator's question included, so parallel jobs can
  // neither take the same file nor ask at the same time. poolMutex must therefore be set for
  // SetUid.
  std::lock_guard<std::mutex> lock(*request.poolMutex);
  UidTakeSteps steps;
  // A step whose callback is null stays unset in steps.
  if (request.ask) steps.confirm = [&](const UidPoolFile& f) { return request.ask(target, f.serial); };
  if (request.stillThere) steps.targetStillValid = [&] { return request.stillThere(target); };
  const ops::UidTake take = ops::TakeUid(
      request.poolFolder, steps,
      [&] {
        return ops::Device{target.mac, target.ip, target.firmware};
      },
      request.ledger);
  const UidTakeResult& taken = take.taken;
  // The file name is reported even when the take failed, so the operator can tell which file was
  // concerned.
  if (!taken.file.name.empty()) out->fields.emplace_back("uidFile", taken.file.name);
  const std::string& name = taken.file.name;
  const std::string why = taken.error ? std::string(" (") + std::strerror(taken.error) + ")" : "";
  std::string detail;
  switch (taken.status) {
    // The only case that fills params; all the others leave a reason in detail.
    case UidTakeStatus::Taken: *params = ops::UidParams(take); break;
    case UidTakeStatus::NoPoolFolder: detail = "pool folder Encrypts missing (目录不存在)"; break;
    case UidTakeStatus::PoolUnreadable: detail = "pool folder Encrypts cannot be read" + why; break;
    case UidTakeStatus::NoFile: detail = "no UID file left in the pool"; break;
    case UidTakeStatus::NotConfirmed: detail = "not confirmed; " + name + " stays in the pool"; break;
    case UidTakeStatus::TargetChanged: detail = "device gone or moved; " + name + " stays in the pool"; break;
    case UidTakeStatus::NotRecorded:
      detail = "not sent: the ledger cannot record it (" + take.ledgerError + "); " + name + " stays in the pool";
      break;
    case UidTakeStatus::MoveFailed:
      detail = name + " cannot be moved to UsedEncrypts" + why + "; left in the pool, nothing sent";
      break;
    case UidTakeStatus::Changed: detail = name + " was replaced or changed meanwhile; nothing sent"; break;
  }
  // The NotRecorded text already quotes this error, so it is left out there.
  if (taken.status != UidTakeStatus::NotRecorded && !take.ledgerError.empty())
    detail += "; outcome not recorded: " + take.ledgerError;
  // Skipped files are reported on success too, where they become the note that RunDeviceCommand
  // appends.
  if (taken.skippedCount > 0) {
    detail += detail.empty() ? "" : "; ";
    detail += "remove from Encrypts:";
    for (const UidSkipped& s : taken.skipped) detail += " " + s.name + " (" + UidSkipReasonText(s.reason) + ")";
    // The list can be shorter than the count: 12 skipped with 10 listed ends in "and 2 more".
    if (taken.skippedCount > taken.skipped.size())
      detail += " and " + std::to_string(taken.skippedCount - taken.skipped.size()) + " more";
  }
  out->detail = detail;
  return taken.status == UidTakeStatus::Taken;
}

// The read values of SD-card and Wi-Fi queries, and why a read failed.
void WordRead(ops::Operation command, const ops::Outcome& o, DeviceOutcome* out) {
  // The command decides which half of the outcome is read, sd or wifi.
  const ReplyStatus status = command == ops::Operation::SdCard ? o.sd.status : o.wifi.status;
  if (status == ReplyStatus::Absent) {
    if (out->answered) out->detail = "empty reply";
    return;
  }
  if (status == ReplyStatus::Failure) {
    // Tested from the general to the particular: no result at all, then a Wi-Fi reply that says ok
    // yet has no list, then any other result as a refusal.
    out->detail = !out->hasResult                                          ? "reply is not a success document"
                  : command == ops::Operation::Wifi && out->result == "ok" ? "no ap_list in the reply"
                                                                           : "refused";
    return;
  }
  if (command == ops::Operation::Wifi) {
    out->detail = std::to_string(o.wifi.networks.size()) + " networks";
    out->networks = o.wifi.networks;
  } else if (o.sd.hasFigures) {
    out->detail = o.sd.Text();
    // The figures as the detail shows them, to a tenth of a GB.
    out->fields.push_back(ReportField::Number("availableGb", std::round(o.sd.availableGb * 10) / 10));
    // For example 29.74 becomes 297.4, rounds to 297 and is reported as 29.7.
    out->fields.push_back(ReportField::Number("totalGb", std::round(o.sd.totalGb * 10) / 10));
  } else {
    out->detail = "no capacity in the reply";
  }
}

}  // namespace

DeviceOutcome RunDeviceCommand(const CommandRequest& request, const ResolvedTarget& target) {
  DeviceOutcome out;
  out.target = target.given;
  out.mac = target.mac;
  out.ip = target.ip;
  // An unresolved target ends here, before a pool file is taken or anything is sent.
  if (!target.error.empty()) {
    out.detail = target.error;
    return out;
  }
  ops::Params params;
  params.ptzIndex = request.ptzIndex;
  params.encode = request.encode;
  params.osd = request.osd;
  // The order matters: if no file could be taken, the function returns before ops::Run, with
  // TakeUid's reason in the detail.
  if (request.command == ops::Operation::SetUid && !TakeUid(request, target, &params, &out)) return out;

  // Copied before out goes to WordOutcome, and joined on again at the end.
  const std::string poolNote = out.detail;  // files to clear out of the pool, if any
  const ops::Outcome o =
      ops::Run(request.command, params, {target.mac, target.ip, target.firmware}, {nullptr, request.ledger});
  WordOutcome(o, &out);
  // Only a read that was answered is reworded; an unanswered one keeps what WordOutcome wrote.
  if (!ops::ChangesDevice(o.operation) && o.answered > 0) {
    out.detail.clear();
    WordRead(request.command, o, &out);
    return out;
  }
  if (request.command == ops::Operation::SetUid) {
    // The file has been given out whatever the device made of it, as in the window.
    out.detail = (out.detail.empty() ? "" : out.detail + "; ") + "UID file moved to UsedEncrypts";
    if (!poolNote.empty()) out.detail += "; " + poolNote;
  }
  return out;
}
