#include "station/labels.h"

#include <cstring>

#include "platform/files.h"
#include "qr/qr_image.h"
#include "qr/qr_symbol.h"
#include "station/steps.h"

namespace station {

namespace {

constexpr int kQuietModules = 4;

}  // namespace

ops::LabelFiles WriteLabelFiles(const std::string& dir, const std::string& mac, const std::string& uid) {
  ops::LabelFiles files;
  if (uid.empty() || uid.size() > kMaxLabelUidBytes) {
    files.error = uid.empty() ? "no UID to print" : "the UID is longer than the UID window shows";
    return files;
  }
  const std::optional<qr::Symbol> symbol = qr::EncodeUid(uid);
  if (!symbol) {
    files.error = "the UID does not fit in a QR code";
    return files;
  }
  const int side = qr::kModulePixels * (symbol->width + 2 * kQuietModules);
  qr::Rendering rendering;
  qr::RenderUid(uid, side, side, &rendering);
  const std::string stem = dir + "/" + LabelFileStem(mac);
  files.png = stem + ".png";
  files.bmp = stem + ".bmp";
  const qr::WriteResult bmp = qr::WriteBmpFile(files.bmp, rendering.canvas);
  if (!bmp.ok) {
    files.error = files.bmp + ": " + WriteErrorText(bmp.error);
    return files;
  }
  QString error;
  if (!qr::WritePngFile(QString::fromStdString(files.png), rendering.canvas, &error))
    files.error = files.png + ": " + error.toStdString();
  return files;
}

std::optional<ops::LabelFiles> LabelMaker::Make(const std::string& mac, const std::string& uid) {
  const auto job = std::make_shared<Job>(Job{mac, uid, std::nullopt});
  std::unique_lock<std::mutex> lock(mutex_);
  if (stopped_) return std::nullopt;
  jobs_.push_back(job);
  lock.unlock();
  if (asked_) asked_();
  lock.lock();
  made_.wait(lock, [&] { return job->files || stopped_; });
  return job->files;
}

void LabelMaker::Serve() {
  std::unique_lock<std::mutex> lock(mutex_);
  while (!jobs_.empty() && !stopped_) {
    const std::shared_ptr<Job> job = jobs_.front();
    jobs_.pop_front();
    lock.unlock();
    ops::LabelFiles files = WriteLabelFiles(dir_, job->mac, job->uid);
    lock.lock();
    job->files = std::move(files);
    made_.notify_all();
  }
}

void LabelMaker::Stop() {
  std::lock_guard<std::mutex> lock(mutex_);
  stopped_ = true;
  jobs_.clear();
  made_.notify_all();
}

}  // namespace station
