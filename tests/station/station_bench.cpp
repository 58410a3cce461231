// Benchmark, not a test: a line's hour in a minute. The simulated devices appear one
// after another over a minute (sorbeck-sim --appear-over), and sorbeckctl station
// upgrades each (a 4 MiB package), verifies it, gives it a UID and prints its label.
// Prints devices per minute, and the slowest device's transfer against the upgrade's
// stop-and-wait bound, 1024 bytes per (round trip + 1 ms pause), with the round trip
// measured in the same run, idle and under the load.
//   tools/netns-run --devices 100 --sim-arg --appear-over --sim-arg 60000
//     -- build/tests/station/bench_station --devices 100 --mib 4
// or, with a CUPS scheduler of its own for the labels: ctest -L bench -R station -V
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include "tests/devicelist/pool_files.h"
#include "tests/discovery/sim_control.h"
#include "tests/station/station_run.h"
#include "tests/upgrade/upgrade_round_trip.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

std::string Ip(int i) {
  int c = 1, d = 1;  // host bytes 0 and 255 are skipped, as the simulator counts
  for (int n = i; n > 0; --n)
    if (++d == 255) {
      d = 1;
      ++c;
    }
  return "10.77." + std::to_string(c) + "." + std::to_string(d);
}

struct Times {
  double seen = -1, started = -1, ended = -1, transfer = -1;
};

}  // namespace

int main(int argc, char** argv) {
  int devices = 100;
  int mib = 4;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (!std::strcmp(argv[i], "--devices")) devices = std::atoi(argv[i + 1]);
    if (!std::strcmp(argv[i], "--mib")) mib = std::atoi(argv[i + 1]);
  }
  if (!InPrivateNetworkNamespace()) {
    std::fprintf(stderr, "run this only through tools/netns-run\n");
    return 2;
  }
  const fs::path base = fs::temp_directory_path() / ("sorbeck-station-bench-" + std::to_string(getpid()));
  fs::create_directories(base / "Encrypts");
  fs::create_directories(base / "UsedEncrypts");
  fs::create_directories(base / "labels");
  for (int i = 0; i < devices; ++i) {
    const fs::path file = base / "Encrypts" / ("QZVN-" + std::to_string(100000 + i) + ".bin");
    std::ofstream(file) << "SBKU-BENCH-" << i << "\nsecret";
    SettlePoolFile(file);
  }
  const std::size_t size = static_cast<std::size_t>(mib) << 20;
  std::string package(size, '\0');
  for (std::size_t i = 0; i < size; ++i) package[i] = static_cast<char>(i * 2654435761u >> 13);
  const char version[] = "V9.9.9 bench";
  std::fill(package.begin() + 4, package.begin() + 36, '\0');
  std::copy(version, version + sizeof version - 1, package.begin() + 4);
  std::ofstream(base / "firmware.bin", std::ios::binary) << package;

  // The last device appears last: its upgrade port serves the round-trip probes first.
  const std::string probe = Ip(devices - 1);
  const double idleRtt = bench::RoundTripMs(probe, 1000, std::chrono::milliseconds(1));
  std::vector<std::string> args = {"--package",
                                   (base / "firmware.bin").string(),
                                   "--uid",
                                   "--pool",
                                   base.string(),
                                   "--label",
                                   (base / "labels").string(),
                                   "--stop-after",
                                   std::to_string(devices)};
  const bool printing = std::getenv("CUPS_SERVER") != nullptr;
  if (printing) args.insert(args.end(), {"--print", "labels"});
  std::printf("devices %d appearing over the simulator's --appear-over, package %d MiB (%zu data frames)%s\n", devices,
              mib, (size + 1023) / 1024, printing ? ", labels printed" : ", labels as files");
  std::printf("round trip of a 1048-byte frame, idle: %.3f ms\n", idleRtt);
  std::fflush(stdout);

  const auto started = Clock::now();
  StationProcess station(args);
  // Under the load, half way through, while the probe device is still silent.
  std::this_thread::sleep_for(std::chrono::seconds(30));
  const double loadedRtt = bench::RoundTripMs(probe, 500, std::chrono::milliseconds(1));
  const int status = station.Wait(std::chrono::seconds(900));
  const double wall = std::chrono::duration<double>(Clock::now() - started).count();
  if (status != 0) {
    std::fprintf(stderr, "station ended with %d\n%s\n", status, station.Errors().c_str());
    fs::remove_all(base);
    return 1;
  }

  std::map<std::string, Times> times;
  std::size_t done = 0, failed = 0;
  for (const auto& [mac, e] : StationProcess::Latest(station.AllEvents())) {
    done += e.state == "done";
    failed += e.state == "failed";
  }
  // Times come with the device events; the last ones of each device hold them all.
  for (const StationEvent& e : station.AllEvents()) {
    if (e.event != "device") continue;
    Times& t = times[e.mac];
    t.seen = e.seenAt >= 0 ? e.seenAt : t.seen;
    t.started = e.startedAt >= 0 ? e.startedAt : t.started;
    t.ended = e.endedAt >= 0 ? e.endedAt : t.ended;
    t.transfer = e.transferSeconds >= 0 ? e.transferSeconds : t.transfer;
  }
  double first = 1e9, last = 0, slowest = 0, slowestTransfer = 0;
  std::string slowestMac;
  for (const auto& [mac, t] : times) {
    if (t.ended < 0) continue;
    first = std::min(first, t.seen);
    last = std::max(last, t.ended);
    if (t.ended - t.seen > slowest) {
      slowest = t.ended - t.seen;
      slowestMac = mac;
    }
    slowestTransfer = std::max(slowestTransfer, t.transfer);
  }
  const double frames = static_cast<double>((size + 1023) / 1024);
  auto bound = [&](double rtt) { return frames * (rtt + 1.0) / 1000.0; };
  std::printf("round trip of a 1048-byte frame under load: %.3f ms\n", loadedRtt);
  std::printf("done %zu, failed %zu, in %.1f s\n", done, failed, wall);
  std::printf("devices per minute: %.1f (first seen to last done: %.1f s)\n",
              last > first ? done * 60.0 / (last - first) : 0.0, last - first);
  std::printf("slowest device, seen to done: %.2f s (%s)\n", slowest, slowestMac.c_str());
  std::printf("stop-and-wait bound of one transfer: %.2f s under load, %.2f s idle\n", bound(loadedRtt),
              bound(idleRtt));
  std::printf("slowest transfer: %.2f s, %.3f of the bound under load (%.3f idle)\n", slowestTransfer,
              bound(loadedRtt) / slowestTransfer, bound(idleRtt) / slowestTransfer);
  fs::remove_all(base);
  return 0;
}
