/*
 * Reduces a transfer's progress record to one reason, looking first at the stage that failed, then
 * at the time-out flag and last at the reply check.
 */
#include "upgrade/upload_failure.h"

UploadFailure ClassifyUpload(const UploadProgress& p) {
  if (p.state != UploadState::Failed) return UploadFailure::None;
  switch (p.failedAt) {
    case UploadStage::Connect: return p.timedOut ? UploadFailure::ConnectTimedOut : UploadFailure::NoConnection;
    case UploadStage::OpenPackage: return UploadFailure::PackageUnreadable;
    case UploadStage::NotRegular: return UploadFailure::PackageNotRegular;
    case UploadStage::PackageTooLarge: return UploadFailure::PackageTooLarge;
    case UploadStage::ReadPackage: return UploadFailure::PackageReadError;
    case UploadStage::SizeChanged: return UploadFailure::PackageChanged;
    default: break;
  }
  // Start, Data and End failures get here. The flag goes before the check because a reply that
  // came too late also leaves ReceiveFailed there, which would read as ConnectionLost.
  if (p.timedOut) return UploadFailure::ReplyTimedOut;
  switch (p.check) {
    case upgrade::ReplyCheck::Refused: return UploadFailure::Refused;
    case upgrade::ReplyCheck::ClosedEarly:
    case upgrade::ReplyCheck::SendFailed:
    case upgrade::ReplyCheck::ReceiveFailed: return UploadFailure::ConnectionLost;
    default: return UploadFailure::InvalidReply;
  }
}
