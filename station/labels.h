#pragma once
// A device's label: its P2P UID as the QR symbol of the UID window, with a quiet zone
// of four modules so that a scanner finds it on paper, as PNG and BMP files named by
// the device's MAC key.
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <condition_variable>

#include "operations/labels.h"

namespace station {

// The longest UID the UID window shows; a longer one is refused, not cut.
constexpr std::size_t kMaxLabelUidBytes = 255;

// "<dir>/<02-5b-20-00-00-03>.png" and ".bmp", each replaced only once complete.
ops::LabelFiles WriteLabelFiles(const std::string& dir, const std::string& mac, const std::string& uid);

// Labels asked for on any thread and made on one that lives as long as the process,
// the one that calls Serve. Qt keeps the image format plugins a PNG write loads until
// the process ends, tied to the thread that loaded them; when that thread ended
// before, Qt 6 frees its thread data at exit while the plugins still use it, which
// corrupts the heap (a station whose workers wrote the labels aborted at its end).
class LabelMaker {
 public:
  // `asked` is called on the asking thread whenever a label waits, so that the owner's
  // thread comes to Serve it.
  LabelMaker(std::string dir, std::function<void()> asked) : dir_(std::move(dir)), asked_(std::move(asked)) {}
  LabelMaker(const LabelMaker&) = delete;
  LabelMaker& operator=(const LabelMaker&) = delete;

  // Any thread: the files once Serve has made them; nullopt when Stop came first.
  std::optional<ops::LabelFiles> Make(const std::string& mac, const std::string& uid);
  // The owner's thread: makes every label asked for so far.
  void Serve();
  // Every Make still waiting, and every later one, returns nullopt.
  void Stop();

 private:
  struct Job {
    std::string mac, uid;
    std::optional<ops::LabelFiles> files;
  };
  const std::string dir_;
  const std::function<void()> asked_;
  std::mutex mutex_;
  std::condition_variable made_;  // a job made, or Stop
  std::deque<std::shared_ptr<Job>> jobs_;
  bool stopped_ = false;
};

}  // namespace station
