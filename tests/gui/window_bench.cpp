// Benchmark, not a test: what device notifications cost the main window's thread.
//
//   sorbeck-window-bench --forged N
//     N devices added, changed and removed from a worker thread, one notification at
//     a time as discovery sends them (no sockets).
//   sorbeck-window-bench --discovery [--steady-seconds S] [--desktop-user] [--flood N]
//     the real discovery service against the simulated fleet; only through
//     tools/netns-run. --desktop-user asks for the stock receive queue of a user
//     without privileges (212,992 bytes, no SO_RCVBUFFORCE). --flood N then sends N
//     forged replies of distinct MACs to port 5556 within about a second.
//
// "max_gap" is the longest time between two ticks of a 10 ms timer of the window's
// thread, the timer's own 10 ms included; "stall" is what lay beyond the period: how
// long the window did not answer the user. Memory is the peak resident set of the
// whole process (window, discovery, Qt), in KiB and MiB as measured.
#include <QApplication>
#include <QElapsedTimer>
#include <QTimer>
#include <arpa/inet.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "app/quillon_dlg.h"
#include "fake_device_source.h"
#include "platform/fake_prompt.h"
#include "reply_fixture.h"
#include "sim_control.h"

namespace {

// Longest time between ticks of a 10 ms timer on the window's thread since the last
// Reset, and the stall beyond the period.
class GapMeter {
 public:
  GapMeter() {
    clock_.start();
    QObject::connect(&timer_, &QTimer::timeout, [this] {
      const qint64 now = clock_.elapsed();
      if (last_ >= 0 && now - last_ > max_) max_ = now - last_;
      last_ = now;
    });
    timer_.start(kPeriodMs);
  }
  void Reset() {
    max_ = 0;
    last_ = clock_.elapsed();
  }
  qint64 Max() const { return max_; }
  qint64 Stall() const { return std::max<qint64>(0, max_ - kPeriodMs); }
  static constexpr int kPeriodMs = 10;

 private:
  QElapsedTimer clock_;
  QTimer timer_;
  qint64 last_ = -1;
  qint64 max_ = 0;
};

std::string Key(int i) {
  char key[24];
  std::snprintf(key, sizeof key, "02:5b:30:%02x:%02x:%02x", (i >> 16) & 0xff, (i >> 8) & 0xff, i & 0xff);
  return key;
}

// Runs the window's events until `done` or `limit` ms; the elapsed ms.
template <typename Done>
qint64 RunUntil(Done done, qint64 limit) {
  QElapsedTimer t;
  t.start();
  while (!done() && t.elapsed() < limit) QApplication::processEvents(QEventLoop::AllEvents, 5);
  return t.elapsed();
}

long PeakRssKiB() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

// "max_gap=..ms stall=..ms" of a meter.
std::string Gap(const GapMeter& g) {
  return "max_gap=" + std::to_string(g.Max()) + "ms stall=" + std::to_string(g.Stall()) + "ms";
}

// "peak_rss=..KiB (..MiB)".
std::string Rss() {
  char text[64];
  std::snprintf(text, sizeof text, "peak_rss=%ldKiB (%.1fMiB)", PeakRssKiB(), PeakRssKiB() / 1024.0);
  return text;
}

int Forged(int n) {
  auto owned = std::make_unique<FakeDeviceSource>();
  FakeDeviceSource& source = *owned;
  LanguageTable texts;
  FakePrompt prompt;
  CQuillonDlg dlg(texts, prompt, std::move(owned));
  dlg.show();
  CLineColorListCtrl& list = dlg.DeviceList();
  GapMeter gaps;
  for (int i = 0; i < n; ++i)
    source.Put(Key(i), Row(17, L"10.77." + std::to_wstring(i / 250) + L"." + std::to_wstring(1 + i % 250), L"TUTK"));

  double phase[3] = {};
  std::string gap[3];
  const DeviceUpdate order[3] = {DeviceUpdate::Added, DeviceUpdate::Changed, DeviceUpdate::Removed};
  for (int p = 0; p < 3; ++p) {
    std::atomic<int> sent{0};
    gaps.Reset();
    QElapsedTimer t;
    t.start();
    std::thread worker([&] {
      for (int i = 0; i < n; ++i) {
        source.Owner()->OnDeviceUpdate(order[p], Key(i));
        sent = i + 1;
      }
    });
    RunUntil([&] { return sent.load() == n; }, 600000);
    worker.join();
    phase[p] = t.elapsed() / 1000.0;
    gap[p] = Gap(gaps);
    if (p == 0 && list.GetItemCount() != n) std::fprintf(stderr, "rows=%d, not %d\n", list.GetItemCount(), n);
  }
  std::printf("forged devices=%d add=%.2fs (%.0fus/device, %s) change=%.2fs (%s) remove=%.2fs (%s) rows_left=%d %s\n",
              n, phase[0], phase[0] * 1e6 / n, gap[0].c_str(), phase[1], gap[1].c_str(), phase[2], gap[2].c_str(),
              list.GetItemCount(), Rss().c_str());
  dlg.done(0);
  return list.GetItemCount() == 0 ? 0 : 1;
}

// `count` forged replies of distinct MACs to 127.0.0.1:5556, in bursts over ~1 s.
void Flood(int count) {
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(kListenPort);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  FixtureDevice d;
  d.mac[0] = 0x06;
  std::vector<std::uint8_t> reply = FixtureReply(d);
  const int bursts = 100;
  for (int b = 0; b < bursts; ++b) {
    for (int i = b * count / bursts; i < (b + 1) * count / bursts; ++i) {
      reply[19] = static_cast<std::uint8_t>(i >> 16);
      reply[20] = static_cast<std::uint8_t>(i >> 8);
      reply[21] = static_cast<std::uint8_t>(i);
      sendto(fd, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  close(fd);
}

int Discovery(int steadySeconds, bool desktopUser, int flood) {
  if (!InPrivateNetworkNamespace()) {
    std::fprintf(stderr, "run --discovery only through tools/netns-run\n");
    return 2;
  }
  const int devices = std::atoi(SimControl("count").substr(3).c_str());
  DiscoveryConfig config;  // the real destinations, cycle and ageing
  if (desktopUser) {
    config.receiveBuffer = 2 * 212992;
    config.forceReceiveBuffer = false;
  }
  LanguageTable texts;
  FakePrompt prompt;
  QElapsedTimer t;
  t.start();
  CQuillonDlg dlg(texts, prompt, MakeDiscoverySource(config));
  dlg.show();
  CLineColorListCtrl& list = dlg.DeviceList();
  GapMeter gaps;
  const qint64 first = RunUntil([&] { return list.GetItemCount() > 0; }, 30000);
  const qint64 all = RunUntil([&] { return list.GetItemCount() >= devices; }, 30000 - first) + first;
  const std::string fillGap = Gap(gaps);
  const bool allListed = list.GetItemCount() >= devices;

  gaps.Reset();
  int minimum = list.GetItemCount();
  QElapsedTimer steady;
  steady.start();
  while (steady.elapsed() < steadySeconds * 1000) {
    QApplication::processEvents(QEventLoop::AllEvents, 5);
    minimum = std::min(minimum, list.GetItemCount());
  }
  const std::string steadyGap = Gap(gaps);
  std::printf(
      "window devices=%d desktop_user=%s all_listed=%s first_row=%lldms time_to_all=%.2fs fill: %s "
      "steady=%ds min_rows=%d rows_at_end=%d steady: %s %s\n",
      devices, desktopUser ? "yes" : "no", allListed ? "yes" : "no", static_cast<long long>(first), all / 1000.0,
      fillGap.c_str(), steadySeconds, minimum, list.GetItemCount(), steadyGap.c_str(), Rss().c_str());
  int status = allListed && minimum >= devices ? 0 : 1;

  if (flood > 0) {
    gaps.Reset();
    QElapsedTimer f;
    f.start();
    std::thread sender([flood] { Flood(flood); });
    // The window's thread runs throughout; it is done when the rows stop growing.
    int rows = -1;
    qint64 stillSince = 0;
    while (f.elapsed() < 120000) {
      QApplication::processEvents(QEventLoop::AllEvents, 5);
      if (list.GetItemCount() != rows) {
        rows = list.GetItemCount();
        stillSince = f.elapsed();
      } else if (f.elapsed() - stillSince > 2000 && f.elapsed() > 3000) {
        break;
      }
    }
    sender.join();
    std::printf("flood datagrams=%d rows_after=%d settled_after=%.2fs %s %s\n", flood, rows, stillSince / 1000.0,
                Gap(gaps).c_str(), Rss().c_str());
  }
  dlg.done(0);
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  int steady = 60;
  int flood = 0;
  bool desktopUser = false;
  bool discovery = false;
  int forged = 0;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--forged" && i + 1 < argc) forged = std::atoi(argv[++i]);
    else if (a == "--discovery") discovery = true;
    else if (a == "--steady-seconds" && i + 1 < argc) steady = std::atoi(argv[++i]);
    else if (a == "--desktop-user") desktopUser = true;
    else if (a == "--flood" && i + 1 < argc) flood = std::min(std::atoi(argv[++i]), 100000);
    else {
      std::fprintf(stderr, "usage: %s --forged N | --discovery [--steady-seconds S] [--desktop-user] [--flood N]\n",
                   argv[0]);
      return 2;
    }
  }
  if (forged > 0) return Forged(std::min(forged, 100000));
  if (discovery) return Discovery(steady, desktopUser, flood);
  std::fprintf(stderr, "nothing to measure\n");
  return 2;
}
