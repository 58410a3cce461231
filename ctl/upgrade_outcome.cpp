#include "ctl/upgrade_outcome.h"

#include "upgrade/upload_failure.h"

namespace {

const char* StageName(UploadStage s) {
  switch (s) {
    case UploadStage::Connect: return "connect";
    case UploadStage::OpenPackage: return "package";
    case UploadStage::NotRegular: return "package";
    case UploadStage::PackageTooLarge: return "package";
    case UploadStage::ReadPackage: return "package";
    case UploadStage::Start: return "start";
    case UploadStage::Data: return "data";
    case UploadStage::End: return "end";
    case UploadStage::SizeChanged: return "package";
    default: return "";
  }
}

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

std::string DescribeUpload(const UploadProgress& p) {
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

void JudgeUpload(const UploadProgress& p, DeviceOutcome* out) {
  out->answered = p.failedAt != UploadStage::Connect && p.state != UploadState::None;
  out->hasResult = true;
  out->result = p.state == UploadState::Completed       ? "completed"
                : p.state == UploadState::Cancelled     ? "cancelled"
                : p.state == UploadState::EndUnanswered ? "unknown"
                                                        : "failed";
  out->ok = p.state == UploadState::Completed;
  out->detail = DescribeUpload(p);
  out->fields.emplace_back("stage", StageName(p.failedAt));
  out->fields.emplace_back("bytes_sent", std::to_string(p.bytesSent));
  out->fields.emplace_back("package_length", std::to_string(p.packageLength));
  out->fields.emplace_back("version", p.version);
}
