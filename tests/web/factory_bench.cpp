// Prints how long each view of the factory view takes to answer on a filled ledger
// (sorbeck-fill-ledger), as the page asks for it (the ledger's question and the JSON):
// the first answer of a new reader (cold) and the median and slowest of the next ones
// (warm). Then what sightings and heartbeats add to a station's writes.
//
//   bench_factory_view --ledger WHERE [--repeat N] [--station-cost DIR]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "ledger/factory.h"
#include "ledger/station_recorder.h"
#include "web/views.h"

namespace {

using Clock = std::chrono::steady_clock;

double Ms(Clock::time_point since) { return std::chrono::duration<double, std::milli>(Clock::now() - since).count(); }

std::int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

struct Ask {
  const char* label;
  const char* view;
  web::Arguments arguments;
};

// Writes `devices` devices as a station does (upgrade, UID and label, each an intent and
// its outcome), with or without their sightings and a heartbeat every 5 s; devices per
// minute that the ledger's writes alone would allow.
double StationWrites(const std::string& where, const std::string& spool, int devices, bool factory) {
  ledger::OpenOptions options;
  options.station = factory ? "cost-with" : "cost-without";
  options.spool = spool;
  ledger::Opened opened = ledger::Open(where, options);
  if (!opened.ledger) {
    std::fprintf(stderr, "%s\n", opened.error.message.c_str());
    return 0;
  }
  ledger::Ledger& l = *opened.ledger;
  ledger::StationRecorder recorder(&l, "bench", std::chrono::seconds(5));
  const auto start = Clock::now();
  for (int d = 0; d < devices; ++d) {
    char mac[24];
    std::snprintf(mac, sizeof mac, "02:5e:%02x:00:%02x:%02x", factory ? 1 : 0, d >> 8 & 255, d & 255);
    ledger::Sighting seen{mac, "10.77.1.1", "V5.2.0", "SBKA-1", ledger::Verdict::Seen, ""};
    if (factory) recorder.Saw(seen);
    for (ledger::Operation op : {ledger::Operation::Upgrade, ledger::Operation::SetUid, ledger::Operation::Label}) {
      ledger::Intent intent;
      intent.operation = op;
      intent.mac = mac;
      intent.address = "10.77.1.1";
      const ledger::Written w = l.RecordIntent(intent);
      l.RecordOutcome(w.id, {ledger::Result::Ok, "", ""});
      if (factory && op == ledger::Operation::Upgrade) {
        seen.firmware = "V5.4.0";
        recorder.Saw(seen);
      }
    }
    if (factory) {
      seen.verdict = ledger::Verdict::Done;
      recorder.Saw(seen);
      recorder.Beat({});
    }
  }
  const double seconds = Ms(start) / 1000;
  l.Flush(std::chrono::seconds(60));
  return devices / seconds * 60;
}

}  // namespace

int main(int argc, char** argv) {
  std::string where, costDir;
  int repeat = 5;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (!std::strcmp(argv[i], "--ledger")) where = argv[i + 1];
    else if (!std::strcmp(argv[i], "--repeat")) repeat = std::max(1, std::atoi(argv[i + 1]));
    else if (!std::strcmp(argv[i], "--station-cost")) costDir = argv[i + 1];
  }
  if (where.empty()) {
    std::fprintf(stderr, "usage: bench_factory_view --ledger WHERE [--repeat N] [--station-cost DIR]\n");
    return 2;
  }
  ledger::Error error;
  std::unique_ptr<ledger::FactoryView> view = ledger::FactoryView::Open(where, &error);
  if (!view) {
    std::fprintf(stderr, "%s\n", error.message.c_str());
    return 1;
  }
  web::Views views(view.get(), &NowMs);
  // The newest day on record, and a device and an address from it.
  const std::int64_t now = NowMs();
  const std::string day = std::to_string(now - 86'400'000), end = std::to_string(now);
  const std::vector<Ask> asks = {
      {"throughput (a day)", "throughput", {{"from", day}, {"to", end}}},
      {"failures by cause (a day)", "failures", {{"from", day}, {"to", end}}},
      {"alerts (all time)", "alerts", {}},
      {"firmware below V5.4.0 (all devices)", "firmware", {{"below", "V5.4.0 build 20241201"}}},
      {"stations", "stations", {}},
      {"find a device by address", "find", {{"q", "10.77.5.5"}}},
      {"find a device by UID", "find", {{"q", "QZVN-16777300"}}},
      {"a device's page", "device", {{"mac", "02:5c:01:00:00:54"}}},
      {"changes (every second)", "", {}},
  };
  std::printf("%-38s %9s %10s %10s %10s\n", "view", "bytes", "cold ms", "warm ms", "worst ms");
  for (const Ask& ask : asks) {
    std::vector<double> times;
    std::size_t bytes = 0;
    for (int r = 0; r <= repeat; ++r) {
      const auto start = Clock::now();
      if (*ask.view) {
        const web::Reply reply = views.Answer(ask.view, ask.arguments, false);
        if (reply.status != 200) std::fprintf(stderr, "%s: %d %s\n", ask.label, reply.status, reply.body.c_str());
        bytes = reply.body.size();
      } else {
        bytes = view->Changes().rows.front().size();
      }
      times.push_back(Ms(start));
    }
    const double cold = times.front();
    std::vector<double> warm(times.begin() + 1, times.end());
    std::sort(warm.begin(), warm.end());
    std::printf("%-38s %9zu %10.1f %10.1f %10.1f\n", ask.label, bytes, cold, warm[warm.size() / 2], warm.back());
  }
  if (!costDir.empty()) {
    const int devices = 300;
    const std::string spool = costDir + "/bench-station-spool.sqlite";
    const double without = StationWrites(where, spool, devices, false);
    const double with = StationWrites(where, spool, devices, true);
    std::printf("\nA station's ledger writes alone (%d devices: upgrade, UID, label, each intent and outcome):\n",
                devices);
    std::printf("  without sightings and heartbeats  %8.0f devices/min\n", without);
    std::printf("  with them                         %8.0f devices/min (%.2f ms more per device)\n", with,
                60000 / with - 60000 / without);
  }
  return 0;
}
