#include "operations/upgrade_records.h"

#include <unistd.h>

#include <QCryptographicHash>

#include "upgrade/upload_failure.h"
#include "upgrade/upload_package.h"

namespace ops {

namespace {

// Any stage other than start and end is worded as data, with the byte where it failed.
std::string Request(const UploadProgress& p) {
  switch (p.failedAt) {
    case UploadStage::Start: return "the start reply";
    case UploadStage::End: return "the end reply";
    default: return "the data reply at byte " + std::to_string(p.failedAtByte);
  }
}

// What went wrong with a request's reply, in more detail than the reason alone.
std::string ReplyWords(const UploadProgress& p) {
  using RC = upgrade::ReplyCheck;
  switch (p.check) {
    case RC::ReceiveFailed: return (p.timedOut ? "time-out waiting for " : "receive failed on ") + Request(p);
    case RC::SendFailed: return "send failed before " + Request(p);
    case RC::ClosedEarly: return "connection closed in " + Request(p);
    case RC::BadMagic: return "wrong magic in " + Request(p);
    case RC::BadCode: return "wrong code in " + Request(p);
    default: return "failed";
  }
}

}  // namespace

std::string RecordUpgradeIntent(ledger::Ledger& ledger, const Device& device, const PackageRecord& package,
                                std::string* error) {
  ledger::Intent intent = IntentFor(ops::Operation::Upgrade, device);
  intent.packageName = package.name;
  intent.packageSize = package.size;
  intent.packageSha256 = package.sha256;
  const ledger::Written written = ledger.RecordIntent(intent);
  if (!written.ok()) {
    if (error) *error = written.error.message;
    return {};
  }
  return written.id;
}

// The state alone settles all cases but Failed, which goes on to ClassifyUpload for its reason. A
// refusal in the data stage at byte 4096 reads "refused data at byte 4096".
std::string UploadWords(const UploadProgress& p) {
  switch (p.state) {
    case UploadState::Completed: return "completed";
    case UploadState::Cancelled: return "cancelled";
    case UploadState::EndUnanswered:
      return "interrupted after the end request, before the device answered (it may be writing its flash)";
    case UploadState::Running: return "still running";
    case UploadState::None: return "not started";
    case UploadState::Failed: break;
  }
  switch (ClassifyUpload(p)) {
    case UploadFailure::NoConnection: return "no connection" + (p.error.empty() ? "" : ": " + p.error);
    case UploadFailure::ConnectTimedOut: return "no connection: time-out";
    case UploadFailure::PackageUnreadable: return "package cannot be opened: " + p.error;
    case UploadFailure::PackageNotRegular: return "package is not a regular file";
    case UploadFailure::PackageTooLarge: return "package larger than 4 GiB";
    case UploadFailure::PackageReadError: return "package read error: " + p.error + " (aborted)";
    case UploadFailure::PackageChanged: return "package changed size during the transfer (aborted)";
    case UploadFailure::Refused:
      if (p.failedAt == UploadStage::Start) return "refused start";
      if (p.failedAt == UploadStage::End) return "refused end";
      return "refused data at byte " + std::to_string(p.failedAtByte);
    case UploadFailure::ReplyTimedOut:
    case UploadFailure::ConnectionLost:
    case UploadFailure::InvalidReply: return ReplyWords(p);
    case UploadFailure::None: break;
  }
  return "failed";
}

bool RecordUpgradeOutcome(ledger::Ledger& ledger, const std::string& intentId, const UploadProgress& p,
                          std::string* error) {
  ledger::Outcome outcome;
  switch (p.state) {
    case UploadState::Completed: outcome.result = ledger::Result::Ok; break;
    case UploadState::Cancelled: outcome.result = ledger::Result::Cancelled; break;
    case UploadState::Failed:
      outcome.result = ClassifyUpload(p) == UploadFailure::Refused ? ledger::Result::Refused : ledger::Result::Failed;
      outcome.cause = UploadWords(p);
      break;
    default: return true;  // not ended, or ended where nobody saw what the device did
  }
  const ledger::Written written = ledger.RecordOutcome(intentId, outcome);
  if (!written.ok() && error) *error = written.error.message;
  return written.ok();
}

}  // namespace ops
