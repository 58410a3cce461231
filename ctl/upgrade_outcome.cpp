/*
 * Translates the final state of one transfer into the outcome that is reported. The fields are
 * appended, so an outcome should be judged once.
 */
#include "ctl/upgrade_outcome.h"

#include "operations/upgrade_records.h"

namespace {

const char* StageName(UploadStage s) {
  switch (s) {
    case UploadStage::Connect: return "connect";
    // Five different failures around the package file share one word in the report; the detail
    // text comes from UploadWords instead.
    case UploadStage::OpenPackage:
    case UploadStage::NotRegular:
    case UploadStage::PackageTooLarge:
    case UploadStage::ReadPackage:
    case UploadStage::SizeChanged: return "package";
    case UploadStage::Start: return "start";
    case UploadStage::Data: return "data";
    case UploadStage::End: return "end";
    default: return "";
  }
}

}  // namespace

void JudgeUpload(const UploadProgress& p, DeviceOutcome* out) {
  // Without a connection, or with no transfer state at all, the device counts as not having
  // answered.
  out->answered = p.failedAt != UploadStage::Connect && p.state != UploadState::None;
  out->hasResult = true;
  // Any state not named here, whatever it is, reads as "failed".
  out->result = p.state == UploadState::Completed       ? "completed"
                : p.state == UploadState::Cancelled     ? "cancelled"
                : p.state == UploadState::EndUnanswered ? "unknown"
                                                        : "failed";
  out->ok = p.state == UploadState::Completed;
  out->detail = ops::UploadWords(p);
  out->fields.emplace_back("stage", StageName(p.failedAt));
  out->fields.push_back(ReportField::Number("bytes_sent", static_cast<double>(p.bytesSent)));
  out->fields.push_back(ReportField::Number("package_length", static_cast<double>(p.packageLength)));
  out->fields.emplace_back("version", p.version);
}
