// Benchmark, not a test: one package to many simulated devices at once through the
// transfer core. The slowest transfer is measured against two bounds, and the one
// that binds is named:
//   - stop and wait: 1024 bytes per (1 ms pause + round trip), with the round trip
//     of an idle device measured before the load starts (frames 1 ms apart, as a
//     transfer sends them), so that the load cannot move the yardstick;
//   - the cores: every frame of the run times the CPU it cost the program and the
//     simulator (which shares the cores, as real devices would not), over the cores
//     the benchmark may use.
// Run inside tools/netns-run with one device more than --devices: the last one only
// answers the round-trip probes, before and during the load.
//   tools/netns-run --devices 101 -- build/tests/upgrade/bench_upgrade --devices 100 --mib 4
//   taskset -c 0,1 tools/netns-run --devices 1001 -- build/tests/upgrade/bench_upgrade --devices 1000 --mib 1
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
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

// The cores this process may run on (two under taskset -c 0,1).
int Cores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  return sched_getaffinity(0, sizeof set, &set) == 0 ? std::max(1, CPU_COUNT(&set)) : 1;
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

// Busy seconds of the cores this process may run on, by /proc/stat, everyone's.
double CoresBusySeconds() {
  cpu_set_t set;
  CPU_ZERO(&set);
  sched_getaffinity(0, sizeof set, &set);
  std::ifstream in("/proc/stat");
  std::string line;
  double ticks = 0;
  while (std::getline(in, line)) {
    if (line.rfind("cpu", 0) != 0 || line.size() < 4 || !std::isdigit(static_cast<unsigned char>(line[3]))) continue;
    std::istringstream fields(line.substr(3));
    int cpu = -1;
    double user = 0, nice = 0, system = 0, idle = 0, iowait = 0, irq = 0, softirq = 0, steal = 0;
    fields >> cpu >> user >> nice >> system >> idle >> iowait >> irq >> softirq >> steal;
    if (cpu >= 0 && cpu < CPU_SETSIZE && CPU_ISSET(cpu, &set)) ticks += user + nice + system + irq + softirq + steal;
  }
  return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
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

  const double backToBackRtt = bench::RoundTripMs(probeIp, 2000, std::chrono::milliseconds(0));
  const double idleRtt = bench::RoundTripMs(probeIp, 1000, std::chrono::milliseconds(1));
  const int cores = Cores();
  std::printf("devices %d, package %d MiB (%zu data frames each), %d cores\n", devices, mib, (size + 1023) / 1024,
              cores);
  std::printf("round trip of a 1048-byte frame before the load: %.3f ms 1 ms apart (%.3f ms back to back)\n", idleRtt,
              backToBackRtt);

  const int simPid = SimulatorPid();
  const double simCpu0 = ProcessCpuSeconds(simPid);
  UploadTimeouts timeouts;
  timeouts.afterCreate = std::chrono::milliseconds(0);
  UploadRegistry registry(TestWorkers(), timeouts);
  std::vector<UploadThread*> threads(devices);
  std::vector<double> finish(devices, -1);
  const double cpu0 = CpuSeconds();
  const double busy0 = CoresBusySeconds();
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
  const double busy = CoresBusySeconds() - busy0;
  stopProbe = true;
  probe.join();

  // The round trips the transfers saw (send to whole reply, as the engine timed them):
  // what the load queued, shown beside the bounds but never one of them.
  double ownRtt = 0;
  std::uint64_t ownReplies = 0;
  for (int i = 0; i < devices; ++i) {
    const UploadProgress p = threads[i]->Progress();
    ownRtt += std::chrono::duration<double, std::milli>(p.replyTime).count();
    ownReplies += p.replies;
  }
  ownRtt = ownReplies ? ownRtt / ownReplies : -1;
  std::sort(finish.begin(), finish.end());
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
  const double dataFrames = static_cast<double>((size + 1023) / 1024);
  const double cpuPerFrame = (cpu + std::max(simCpu, 0.0)) / frames;
  // The shortest time the slowest transfer could take: its data frames at 1 ms + idle
  // round trip each and the start and end exchanges, or every frame of the run at its
  // CPU cost over the cores.
  const double idleBound = (dataFrames * (1.0 + idleRtt) + 2 * idleRtt) / 1000.0;
  const double cpuBound = frames * cpuPerFrame / cores;
  const bool cpuBinds = cpuBound > idleBound;
  const double slowest = finish.back();
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  std::printf(
      "round trip of the probe device under the load: %.3f ms; the transfers' own: %.3f ms (queueing, no bound)\n",
      loadedRtt, ownRtt);
  std::printf("per device: slowest %.3f MiB/s (%.2f s), median %.3f MiB/s, fastest %.3f MiB/s\n", rate(slowest),
              slowest, rate(finish[finish.size() / 2]), rate(finish.front()));
  std::printf("bound, stop and wait at the idle round trip: %.2f s (%.3f MiB/s); slowest against it %.3f\n", idleBound,
              mib / idleBound, idleBound / slowest);
  std::printf("bound, the cores: %.0f frames x %.1f us / %d cores = %.2f s; slowest against it %.3f\n", frames,
              1e6 * cpuPerFrame, cores, cpuBound, cpuBound / slowest);
  std::printf("the %s bound binds: slowest against it %.3f\n", cpuBinds ? "cores'" : "idle round trip's",
              std::max(idleBound, cpuBound) / slowest);
  std::printf("completed %d/%d, digest matched on %d devices\n", completed, devices, matched);
  for (const auto& [why, n] : failures) std::printf("  %d failed at %s\n", n, why.c_str());
  std::printf("all %d transfers started in %.2f ms on the calling thread (longest single call %.3f ms)\n", devices,
              startAll, longestStartCall);
  std::printf("longest gap between progress ticks: %.2f ms, %.2f ms beyond the 10 ms period\n", longestTick,
              std::max(0.0, longestTick - 10));
  std::printf("program: %.2f s wall, %.2f s CPU (%.0f%% of one core), max RSS %ld MiB\n", wall, cpu, 100 * cpu / wall,
              u.ru_maxrss / 1024);
  if (simCpu >= 0) std::printf("simulator: %.2f s CPU (%.0f%% of one core)\n", simCpu, 100 * simCpu / wall);
  std::printf("CPU per frame: program %.1f us, simulator %.1f us (%.0f frames)\n", 1e6 * cpu / frames,
              simCpu >= 0 ? 1e6 * simCpu / frames : -1.0, frames);
  // What else ran on these cores meanwhile: other programs of a shared machine.
  std::printf("the %d cores were %.0f%% busy, %.0f%% with other processes\n", cores, 100 * busy / (wall * cores),
              100 * std::max(0.0, busy - cpu - std::max(simCpu, 0.0)) / (wall * cores));
  std::printf(
      "summary: devices %d cores %d slowest %.2f s idle-bound %.2f s (%.3f) cpu-bound %.2f s (%.3f) binds %s "
      "cpu/frame %.1f + %.1f us completed %d/%d\n",
      devices, cores, slowest, idleBound, idleBound / slowest, cpuBound, cpuBound / slowest, cpuBinds ? "cpu" : "idle",
      1e6 * cpu / frames, simCpu >= 0 ? 1e6 * simCpu / frames : -1.0, completed, devices);
  registry.StopAll();
  std::remove(path.c_str());
  return completed == devices ? 0 : 1;
}
