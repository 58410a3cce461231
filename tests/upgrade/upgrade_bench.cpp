// Benchmark, not a test: one package to many simulated devices at once through the
// transfer core, against the stop-and-wait bound of 1024 bytes per (1 ms pause + round
// trip). Run inside tools/netns-run with one device more than --devices: the last one
// only answers the round-trip probes, before and during the load. It prints the CPU
// time per frame of the program and of the simulator (which shares the cores).
//   tools/netns-run --devices 101 -- build/tests/upgrade/bench_upgrade --devices 100 --mib 4
//   taskset -c 0,1 tools/netns-run --devices 1001 -- build/tests/upgrade/bench_upgrade --devices 1000 --mib 1
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/upgrade/test_workers.h"
#include "sim/upgrade_server.h"
#include "tests/discovery/sim_control.h"
#include "tests/upgrade/upgrade_round_trip.h"
#include "upgrade/upload_registry.h"

using Clock = std::chrono::steady_clock;

namespace {

std::string Ip(int i) {
  // Host bytes 0 and 255 are skipped, as the simulator counts.
  int n = i, c = 1, d = 1;
  for (; n > 0; --n) {
    if (++d == 255) {
      d = 1;
      ++c;
    }
  }
  return "10.77." + std::to_string(c) + "." + std::to_string(d);
}

double CpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// The simulator that answers here: the sorbeck-sim process in this network namespace.
int SimulatorPid() {
  char self[64] = {};
  if (readlink("/proc/self/ns/net", self, sizeof self - 1) <= 0) return -1;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string comm;
    std::getline(std::ifstream(entry.path() / "comm"), comm);
    char net[64] = {};
    if (comm != "sorbeck-sim" || readlink((entry.path() / "ns/net").c_str(), net, sizeof net - 1) <= 0) continue;
    if (std::string(net) == self) return std::atoi(name.c_str());
  }
  return -1;
}

// User and system time of process `pid` so far; -1 when it cannot be read.
double ProcessCpuSeconds(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (pid <= 0 || !std::getline(in, line)) return -1;
  // The fields after the command's closing parenthesis; utime and stime are the 12th and 13th.
  std::istringstream rest(line.substr(line.rfind(')') + 2));
  std::string field;
  double ticks = 0;
  for (int i = 1; i <= 13 && rest >> field; ++i)
    if (i >= 12) ticks += std::atof(field.c_str());
  return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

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
  rlimit files{};
  getrlimit(RLIMIT_NOFILE, &files);
  files.rlim_cur = files.rlim_max;
  setrlimit(RLIMIT_NOFILE, &files);
  const std::string probeIp = Ip(devices);
  const std::size_t size = static_cast<std::size_t>(mib) << 20;
  const std::string path = "/tmp/sorbeck-bench-" + std::to_string(getpid()) + ".bin";
  std::vector<std::uint8_t> content(size);
  for (std::size_t i = 0; i < size; ++i) content[i] = static_cast<std::uint8_t>(i * 2654435761u >> 13);
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(content.data()), static_cast<std::streamsize>(size));
  char digest[17];
  std::snprintf(digest, sizeof digest, "%016llx", static_cast<unsigned long long>(Fnv1a64(content.data(), size)));

  const double idleRtt = bench::RoundTripMs(probeIp, 2000, std::chrono::milliseconds(0));
  std::printf("devices %d, package %d MiB (%zu data frames each)\n", devices, mib, (size + 1023) / 1024);
  std::printf("round trip of a 1048-byte frame, idle: %.3f ms\n", idleRtt);

  const int simPid = SimulatorPid();
  const double simCpu0 = ProcessCpuSeconds(simPid);
  UploadTimeouts timeouts;
  timeouts.afterCreate = std::chrono::milliseconds(0);
  UploadRegistry registry(TestWorkers(), timeouts);
  std::vector<UploadThread*> threads(devices);
  std::vector<double> finish(devices, -1);
  const double cpu0 = CpuSeconds();
  const auto start = Clock::now();
  double longestStartCall = 0;
  for (int i = 0; i < devices; ++i) {
    registry.Find(Ip(i), true, &threads[i]);
    const auto t0 = Clock::now();
    threads[i]->Upgrade(Ip(i), path);
    longestStartCall = std::max(longestStartCall, std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }
  const double startAll = std::chrono::duration<double, std::milli>(Clock::now() - start).count();

  // The round trip under load, on the probe device, while the transfers run.
  std::atomic<bool> stopProbe{false};
  double loadedRtt = -1;
  int probeFrames = 0;
  std::thread probe([&] {
    loadedRtt = bench::RoundTripMs(probeIp, 1000000, std::chrono::milliseconds(1), &stopProbe, &probeFrames);
  });

  // What the window's timer does, every 10 ms instead of every second: read every
  // transfer's progress. The longest gap between ticks tells whether it ever waits.
  double longestTick = 0;
  std::map<std::string, int> failures;
  int left = devices;
  auto last = Clock::now();
  const auto limit = start + std::chrono::seconds(600);
  while (left > 0 && Clock::now() < limit) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const auto now = Clock::now();
    longestTick = std::max(longestTick, std::chrono::duration<double, std::milli>(now - last).count());
    last = now;
    for (int i = 0; i < devices; ++i) {
      if (finish[i] >= 0) continue;
      const UploadProgress p = threads[i]->Progress();
      if (p.state != UploadState::Running && !threads[i]->Active()) {
        finish[i] = std::chrono::duration<double>(now - start).count();
        --left;
        if (p.state != UploadState::Completed)
          ++failures["stage " + std::to_string(static_cast<int>(p.failedAt)) + " check " +
                     std::to_string(static_cast<int>(p.check)) + (p.timedOut ? " timed out" : "") +
                     (p.error.empty() ? "" : " (" + p.error + ")")];
      }
    }
  }
  const double wall = std::chrono::duration<double>(Clock::now() - start).count();
  const double cpu = CpuSeconds() - cpu0;
  const double simCpu = ProcessCpuSeconds(simPid) - simCpu0;
  stopProbe = true;
  probe.join();

  // Each transfer against the bound of its own round trips (send to whole reply, as
  // the engine timed them): what the transfer lost beyond the device's answers and
  // the pauses. The probe's round trip above is one connection's view of the load.
  double worstOwn = 1e9, worstOwnRtt = 0;
  for (int i = 0; i < devices; ++i) {
    const UploadProgress p = threads[i]->Progress();
    if (finish[i] <= 0 || p.replies == 0) continue;
    const double ownRtt = std::chrono::duration<double, std::milli>(p.replyTime).count() / p.replies;
    const double ownBound = 1024.0 / ((1.0 + ownRtt) / 1000.0) / (1 << 20);
    if (mib / finish[i] / ownBound < worstOwn) {
      worstOwn = mib / finish[i] / ownBound;
      worstOwnRtt = ownRtt;
    }
  }
  std::sort(finish.begin(), finish.end());
  const double rtt = loadedRtt > 0 ? loadedRtt : idleRtt;
  const double boundMiBs = 1024.0 / ((1.0 + rtt) / 1000.0) / (1 << 20);
  const double idleBoundMiBs = 1024.0 / ((1.0 + idleRtt) / 1000.0) / (1 << 20);
  auto rate = [&](double seconds) { return mib / seconds; };
  int matched = 0, completed = 0;
  for (int i = 0; i < devices; ++i) {
    const std::string shown = SimControl("up-show " + std::to_string(i));
    matched += shown.find(std::string("digest=") + digest) != std::string::npos;
    completed += threads[i]->Progress().state == UploadState::Completed;
  }
  // Every request the program sent and the simulator answered in that time: the
  // transfers' (start, data, end) and the probe's.
  double frames = probeFrames;
  for (int i = 0; i < devices; ++i) {
    const UploadProgress p = threads[i]->Progress();
    frames += (p.bytesSent + 1023) / 1024 + (p.state == UploadState::Completed ? 2 : 1);
  }
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  std::printf("round trip of a 1048-byte frame under load: %.3f ms\n", loadedRtt);
  std::printf("bound per device: %.3f MiB/s under load (%.3f MiB/s with the idle round trip)\n", boundMiBs,
              idleBoundMiBs);
  std::printf("per device: slowest %.3f MiB/s (%.2f s), median %.3f MiB/s, fastest %.3f MiB/s\n", rate(finish.back()),
              finish.back(), rate(finish[finish.size() / 2]), rate(finish.front()));
  std::printf("against its own round trips (%.3f ms): %.3f for the transfer furthest from its bound\n", worstOwnRtt,
              worstOwn);
  std::printf("slowest against the bound: %.3f (under load), %.3f (idle round trip)\n", rate(finish.back()) / boundMiBs,
              rate(finish.back()) / idleBoundMiBs);
  std::printf("completed %d/%d, digest matched on %d devices\n", completed, devices, matched);
  for (const auto& [why, n] : failures) std::printf("  %d failed at %s\n", n, why.c_str());
  std::printf("all %d transfers started in %.2f ms on the calling thread (longest single call %.3f ms)\n", devices,
              startAll, longestStartCall);
  std::printf("longest gap between progress ticks (10 ms period): %.2f ms\n", longestTick);
  std::printf("program: %.2f s wall, %.2f s CPU (%.0f%% of one core), max RSS %ld MiB\n", wall, cpu, 100 * cpu / wall,
              u.ru_maxrss / 1024);
  if (simCpu >= 0) std::printf("simulator: %.2f s CPU (%.0f%% of one core)\n", simCpu, 100 * simCpu / wall);
  std::printf("CPU per frame: program %.1f us, simulator %.1f us (%.0f frames)\n", 1e6 * cpu / frames,
              simCpu >= 0 ? 1e6 * simCpu / frames : -1.0, frames);
  std::printf("summary: devices %d ratio %.3f own %.3f cpu/frame %.1f us (sim %.1f us) completed %d/%d\n", devices,
              rate(finish.back()) / boundMiBs, worstOwn, 1e6 * cpu / frames, simCpu >= 0 ? 1e6 * simCpu / frames : -1.0,
              completed, devices);
  registry.StopAll();
  std::remove(path.c_str());
  return completed == devices ? 0 : 1;
}
