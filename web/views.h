#pragma once
// The page's views as JSON for the page and CSV for a download, from the factory view's
// answers (ledger/factory.h). Every text that came from a device or a record is spelled
// out as everywhere else (control, bidirectional and invisible characters as
// "<U+202E>"); the page shows it as text. No HTTP here.
#include <cstdint>
#include <functional>
#include <map>
#include <string>

#include "ledger/factory.h"

namespace web {

struct Reply {
  int status = 200;
  std::string type;  // the Content-Type
  std::string body;
  std::map<std::string, std::string> headers;  // beside those every reply carries
};

using Arguments = std::map<std::string, std::string>;

// A station whose newest heartbeat is older than this many of its intervals is silent.
constexpr int kSilentAfterIntervals = 3;

// "running", "silent" or "stopped" at `nowMs`.
const char* StationState(const ledger::StationStatus& status, std::int64_t nowMs);

class Views {
 public:
  // `now`: UTC milliseconds, for a station's state.
  Views(ledger::FactoryView* view, std::function<std::int64_t()> now);

  // `name`: throughput, failures, alerts, firmware, stations, find or device; `csv` for
  // the download. 404 for another name, 400 for bad arguments, 503 when the ledger
  // cannot be read.
  Reply Answer(const std::string& name, const Arguments& arguments, bool csv);

 private:
  ledger::FactoryView* const view_;
  const std::function<std::int64_t()> now_;
};

}  // namespace web
