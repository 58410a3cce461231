// Glass-to-glass latency and CPU of the preview window against the simulated camera.
// The camera paints a grey patch at the top-left of its picture whose level is the
// wall clock in 10 ms steps modulo 2.56 s (sim/rtsp-camera.py); a screen grab of the
// shown frame, compared with the clock at the grab, tells how old the frame is.
// Run through tools/bench-liveview.sh. Prints figures; asserts nothing.
#include <sys/resource.h>

#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QElapsedTimer>
#include <QImage>
#include <QScreen>
#include <QTest>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

#include "liveview/ui/camera_preview_dlg.h"

namespace {

double CpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

long long NowMs() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

double Percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5)];
}

}  // namespace

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  const char* ip = argc > 1 ? argv[1] : "10.77.1.1";
  const int samples = argc > 2 ? std::clamp(std::atoi(argv[2]), 5, 600) : 60;
  LanguageTable texts;
  texts.Load(L"0409");
  CCameraPreviewDlg dlg(texts, LibVlc());
  dlg.Streams() = MakePreviewStreams(ip);
  dlg.show();
  if (!QTest::qWaitForWindowExposed(&dlg)) return 1;
  QWidget* picture = dlg.Control(preview_window::kPicture);
  QTest::qWait(5000);  // connect, first key frame, player settled

  // Where the main stream (stretched to 16:9, fitted, centred) shows the patch centre.
  const double w = picture->width(), h = picture->height();
  const double vw = w / h > 16.0 / 9 ? h * 16 / 9 : w, vh = w / h > 16.0 / 9 ? h : w * 9 / 16;
  const QPoint at = picture->mapToGlobal(QPoint(0, 0));
  const int px = at.x() + static_cast<int>((w - vw) / 2 + vw * 24 / 704);
  const int py = at.y() + static_cast<int>((h - vh) / 2 + vh * 24 / 576);

  std::vector<double> latencies;
  const double cpu0 = CpuSeconds();
  QElapsedTimer wall;
  wall.start();
  for (int i = 0; i < samples; ++i) {
    QTest::qWait(137);  // not a multiple of the frame period
    const long long t = NowMs();
    const QImage img = QGuiApplication::primaryScreen()->grabWindow(0, px - 3, py - 3, 7, 7).toImage();
    double grey = 0;
    for (int y = 0; y < img.height(); ++y)
      for (int x = 0; x < img.width(); ++x) grey += qGray(img.pixel(x, y));
    const int level = static_cast<int>(grey / (img.width() * img.height()) + 0.5);
    const long long nowLevel = (t / 10) % 256;
    latencies.push_back(static_cast<double>(((nowLevel - level) % 256 + 256) % 256) * 10);
    if (std::getenv("SORBECK_BENCH_VERBOSE"))
      std::printf("grab %d: level %d now %lld -> %.0f ms\n", i, level, nowLevel, latencies.back());
  }
  const double cpu = (CpuSeconds() - cpu0) / (static_cast<double>(wall.elapsed()) / 1000) * 100;
  std::printf("preview of rtsp://%s/main.264, %zu grabs over %.1f s\n", ip, latencies.size(),
              static_cast<double>(wall.elapsed()) / 1000);
  std::printf("glass-to-glass latency ms: median %.0f  p10 %.0f  p90 %.0f  min %.0f  max %.0f\n",
              Percentile(latencies, 0.5), Percentile(latencies, 0.1), Percentile(latencies, 0.9),
              *std::min_element(latencies.begin(), latencies.end()),
              *std::max_element(latencies.begin(), latencies.end()));
  std::printf("preview process CPU (main stream, grabs included): %.1f %% of one core\n", cpu);

  static_cast<QComboBox*>(dlg.Control(preview_window::kStreamList))->setCurrentIndex(1);
  QTest::qWait(3000);
  const double cpu1 = CpuSeconds();
  wall.restart();
  QTest::qWait(5000);
  std::printf("preview process CPU (sub stream): %.1f %% of one core\n",
              (CpuSeconds() - cpu1) / (static_cast<double>(wall.elapsed()) / 1000) * 100);
  return 0;
}
