#pragma once
// A device's label: its P2P UID as the QR symbol of the UID window, with a quiet zone
// of four modules so that a scanner finds it on paper, as PNG and BMP files named by
// the device's MAC key.
#include <string>

namespace station {

struct LabelFiles {
  std::string png;
  std::string bmp;
  std::string error;  // why they could not be made; nothing half-written is left
  bool ok() const { return error.empty(); }
};

// The longest UID the UID window shows; a longer one is refused, not cut.
constexpr std::size_t kMaxLabelUidBytes = 255;

// "<dir>/<02-5b-20-00-00-03>.png" and ".bmp", each replaced only once complete.
LabelFiles WriteLabelFiles(const std::string& dir, const std::string& mac, const std::string& uid);

}  // namespace station
