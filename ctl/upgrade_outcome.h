#pragma once
// How sorbeckctl reports one device's firmware transfer: completed, or where and why
// it failed, in words and as fields for JSON and CSV.
#include <string>

#include "ctl/report.h"
#include "upgrade/upload_thread.h"

// result "completed" / "failed" / "cancelled", or "unknown" when the program stopped
// while the end reply was awaited; ok only when completed.
void JudgeUpload(const UploadProgress& p, DeviceOutcome* out);
