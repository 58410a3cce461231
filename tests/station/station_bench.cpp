// Benchmark, not a test: sorbeckctl station upgrades each simulated device (a 4 MiB
// package), verifies it, gives it a UID and makes (or prints) its label.
//  --trickle: the devices appear one after another (sorbeck-sim --appear-over); devices
//    per minute is then the arrivals' pace, so what it measures is how long each device
//    takes from being seen to done, against the time one device takes alone.
//  --at-once: every device is there from the start; devices per minute against the
//    bound: as many devices as there are, each in the time one device takes alone
//    (its upgrade, reboot and verification, measured first with the others silent).
// Each transfer is also held against the upgrade's stop-and-wait bound, 1024 bytes per
// (round trip + 1 ms pause), with the round trip measured before the load starts.
//   tools/netns-run --devices 100 [--sim-arg --appear-over --sim-arg 60000]
//     -- build/tests/station/bench_station --devices 100 --mib 4 --at-once|--trickle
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

struct Run {
  int status = -1;
  std::string errors;
  std::map<std::string, Times> times;  // of the devices served, not those done before
  std::size_t done = 0, failed = 0;
};

Run Serve(const std::vector<std::string>& args) {
  Run run;
  StationProcess station(args);
  run.status = station.Wait(std::chrono::seconds(900));
  run.errors = station.Errors();
  for (const auto& [mac, e] : StationProcess::Latest(station.AllEvents())) {
    run.done += e.state == "done";
    run.failed += e.state == "failed";
  }
  // Times come with the device events; the last ones of each device hold them all.
  for (const StationEvent& e : station.AllEvents()) {
    if (e.event != "device" || e.doneBefore) continue;
    Times& t = run.times[e.mac];
    t.seen = e.seenAt >= 0 ? e.seenAt : t.seen;
    t.started = e.startedAt >= 0 ? e.startedAt : t.started;
    t.ended = e.endedAt >= 0 ? e.endedAt : t.ended;
    t.transfer = e.transferSeconds >= 0 ? e.transferSeconds : t.transfer;
  }
  return run;
}

struct Figures {
  double first = 1e9, last = 0, slowest = 0, slowestTransfer = 0;
  std::size_t served = 0;
  std::string slowestMac;
};

Figures Measure(const Run& run) {
  Figures f;
  for (const auto& [mac, t] : run.times) {
    if (t.ended < 0) continue;
    ++f.served;
    f.first = std::min(f.first, t.seen);
    f.last = std::max(f.last, t.ended);
    if (t.ended - t.seen > f.slowest) {
      f.slowest = t.ended - t.seen;
      f.slowestMac = mac;
    }
    f.slowestTransfer = std::max(f.slowestTransfer, t.transfer);
  }
  return f;
}

std::string Package(const fs::path& base, int mib) {
  const std::size_t size = static_cast<std::size_t>(mib) << 20;
  std::string package(size, '\0');
  for (std::size_t i = 0; i < size; ++i) package[i] = static_cast<char>(i * 2654435761u >> 13);
  const char version[] = "V9.9.9 bench";
  std::fill(package.begin() + 4, package.begin() + 36, '\0');
  std::copy(version, version + sizeof version - 1, package.begin() + 4);
  std::ofstream(base / "firmware.bin", std::ios::binary) << package;
  return (base / "firmware.bin").string();
}

}  // namespace

int main(int argc, char** argv) {
  int devices = 100;
  int mib = 4;
  bool atOnce = false;
  int jobs = 0;  // the station's --jobs; 0: as many as there are devices
  for (int i = 1; i < argc; ++i) {
    if (!std::strcmp(argv[i], "--devices") && i + 1 < argc) devices = std::atoi(argv[++i]);
    else if (!std::strcmp(argv[i], "--jobs") && i + 1 < argc) jobs = std::atoi(argv[++i]);
    else if (!std::strcmp(argv[i], "--mib") && i + 1 < argc) mib = std::atoi(argv[++i]);
    else if (!std::strcmp(argv[i], "--at-once")) atOnce = true;
    else if (!std::strcmp(argv[i], "--trickle")) atOnce = false;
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
  const double frames = static_cast<double>((static_cast<std::size_t>(mib) << 20) / 1024);
  const std::string package = Package(base, mib);
  // Before any load, on the device served last (alone at first, silent in the trickle).
  const std::string probe = Ip(devices - 1);
  const double idleRtt = bench::RoundTripMs(probe, 1000, std::chrono::milliseconds(1));
  std::vector<std::string> args = {"--package",
                                   package,
                                   "--uid",
                                   "--pool",
                                   base.string(),
                                   "--label",
                                   (base / "labels").string(),
                                   "--ledger",
                                   (base / "ledger.sqlite").string(),
                                   "--jobs",
                                   std::to_string(jobs > 0 ? jobs : devices)};
  const bool printing = std::getenv("CUPS_SERVER") != nullptr;
  if (printing) args.insert(args.end(), {"--print", "labels"});
  std::printf("devices %d %s, %d served at once, package %d MiB (%.0f data frames)%s\n", devices,
              atOnce ? "present at once" : "appearing over the simulator's --appear-over", jobs > 0 ? jobs : devices,
              mib, frames, printing ? ", labels printed" : ", labels as files");
  std::printf("round trip of a 1048-byte frame, idle, before the load: %.3f ms\n", idleRtt);
  std::fflush(stdout);

  // One device alone: the time a device takes when nothing else runs.
  double alone = -1;
  if (atOnce) {
    SimControl("silent all on");
    SimControl("silent " + std::to_string(devices - 1) + " off");
    std::vector<std::string> one = args;
    one.insert(one.end(), {"--stop-after", "1"});
    const Run single = Serve(one);
    alone = Measure(single).slowest;
    SimControl("silent all off");
    std::printf("one device alone, seen to done: %.2f s (status %d)\n", alone, single.status);
  }
  args.insert(args.end(), {"--stop-after", std::to_string(devices)});
  const auto started = Clock::now();
  const Run run = Serve(args);
  const double wall = std::chrono::duration<double>(Clock::now() - started).count();
  if (run.status != 0) {
    std::fprintf(stderr, "station ended with %d\n%s\n", run.status, run.errors.c_str());
    fs::remove_all(base);
    return 1;
  }
  const Figures f = Measure(run);
  const double perMinute = f.last > f.first ? static_cast<double>(f.served) * 60.0 / (f.last - f.first) : 0.0;
  std::printf("done %zu, failed %zu, in %.1f s\n", run.done, run.failed, wall);
  std::printf("devices per minute: %.1f (%zu served, first seen to last done: %.1f s)\n", perMinute, f.served,
              f.last - f.first);
  if (atOnce && alone > 0) {
    const double bound = static_cast<double>(f.served) * 60.0 / alone;
    std::printf("bound: %.1f a minute (each in the %.2f s one device takes alone): %.3f of it\n", bound, alone,
                perMinute / bound);
  } else {
    std::printf("the arrivals set that pace: %d devices over the simulator's --appear-over\n", devices);
  }
  std::printf("slowest device, seen to done: %.2f s (%s)\n", f.slowest, f.slowestMac.c_str());
  const double transferBound = frames * (idleRtt + 1.0) / 1000.0;
  std::printf("stop-and-wait bound of one transfer, idle round trip: %.2f s\n", transferBound);
  std::printf("slowest transfer: %.2f s, %.3f of that bound\n", f.slowestTransfer,
              f.slowestTransfer > 0 ? transferBound / f.slowestTransfer : 0.0);
  fs::remove_all(base);
  return 0;
}
