// Glass-to-glass latency and CPU of the preview window against the simulated camera,
// and of ffplay (in its low-delay mode, at the same picture size) in the same run. The
// camera paints a grey patch at the top-left of its picture whose level is the wall
// clock in 10 ms steps modulo 2.56 s (sim/rtsp-camera.py); a screen grab of the shown
// frame, compared with the clock at the grab, tells how old the frame is. Also the
// preview's first picture. Run through tools/bench-liveview.sh. Prints figures;
// asserts nothing.
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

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
#include <cstring>
#include <string>
#include <vector>

#include "liveview/ui/camera_preview_dlg.h"

namespace {

double CpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// A child's CPU seconds so far, from /proc.
double ChildCpuSeconds(pid_t pid) {
  unsigned long user = 0, system = 0;
  if (FILE* f = std::fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "r")) {
    char buf[2048];
    const std::size_t n = std::fread(buf, 1, sizeof buf - 1, f);
    buf[n] = 0;
    std::fclose(f);
    // Fields 14 and 15, counted after the command's closing parenthesis.
    if (const char* p = std::strrchr(buf, ')'))
      std::sscanf(p + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu", &user, &system);
  }
  return static_cast<double>(user + system) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

long long NowMs() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

double Percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5)];
}

// The age in ms of the frame whose fine patch shows around (px, py).
double GrabAge(int px, int py) {
  const long long t = NowMs();
  const QImage img = QGuiApplication::primaryScreen()->grabWindow(0, px - 3, py - 3, 7, 7).toImage();
  double grey = 0;
  for (int y = 0; y < img.height(); ++y)
    for (int x = 0; x < img.width(); ++x) grey += qGray(img.pixel(x, y));
  const int level = static_cast<int>(grey / (img.width() * img.height()) + 0.5);
  const long long nowLevel = (t / 10) % 256;
  return static_cast<double>(((nowLevel - level) % 256 + 256) % 256) * 10;
}

std::vector<double> Latencies(int px, int py, int samples) {
  std::vector<double> latencies;
  for (int i = 0; i < samples; ++i) {
    QTest::qWait(137);  // not a multiple of the frame period
    latencies.push_back(GrabAge(px, py));
  }
  return latencies;
}

void PrintLatency(const char* who, const std::vector<double>& l) {
  std::printf("%s glass-to-glass latency ms: median %.0f  p10 %.0f  p90 %.0f  min %.0f  max %.0f  (%zu grabs)\n", who,
              Percentile(l, 0.5), Percentile(l, 0.1), Percentile(l, 0.9), *std::min_element(l.begin(), l.end()),
              *std::max_element(l.begin(), l.end()), l.size());
}

}  // namespace

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  const char* ip = argc > 1 ? argv[1] : "10.77.1.1";
  const int samples = argc > 2 ? std::clamp(std::atoi(argv[2]), 5, 600) : 60;
  LanguageTable texts;
  texts.Load(L"0409");
  int videoWidth = 0, videoHeight = 0;
  {
    CCameraPreviewDlg dlg(texts, LibVlc());
    dlg.Streams() = MakePreviewStreams(ip);
    QElapsedTimer opened;
    opened.start();
    dlg.show();
    if (!QTest::qWaitForWindowExposed(&dlg)) return 1;
    QWidget* picture = dlg.Control(preview_window::kPicture);

    // Where the main stream (stretched to 16:9, fitted, centred) shows the patch centre.
    const double w = picture->width(), h = picture->height();
    const double vw = w / h > 16.0 / 9 ? h * 16 / 9 : w, vh = w / h > 16.0 / 9 ? h : w * 9 / 16;
    videoWidth = static_cast<int>(vw);
    videoHeight = static_cast<int>(vh);
    const QPoint at = picture->mapToGlobal(QPoint(0, 0));
    const int px = at.x() + static_cast<int>((w - vw) / 2 + vw * 24 / 704);
    const int py = at.y() + static_cast<int>((h - vh) / 2 + vh * 24 / 576);
    while (opened.elapsed() < 8000 && dlg.Player().Health().NewPictures() == 0) QTest::qWait(10);
    std::printf("preview of rtsp://%s/main.264: first new picture %lld ms after the window opened\n", ip,
                static_cast<long long>(opened.elapsed()));
    QTest::qWait(5000);  // the player settled

    const double cpu0 = CpuSeconds();
    QElapsedTimer wall;
    wall.start();
    const std::vector<double> latencies = Latencies(px, py, samples);
    const double cpu = (CpuSeconds() - cpu0) / (static_cast<double>(wall.elapsed()) / 1000) * 100;
    PrintLatency("preview", latencies);
    std::printf("preview process CPU (main stream, grabs included): %.1f %% of one core\n", cpu);

    static_cast<QComboBox*>(dlg.Control(preview_window::kStreamList))->setCurrentIndex(1);
    QTest::qWait(3000);
    const double cpu1 = CpuSeconds();
    wall.restart();
    QTest::qWait(5000);
    std::printf("preview process CPU (sub stream): %.1f %% of one core\n",
                (CpuSeconds() - cpu1) / (static_cast<double>(wall.elapsed()) / 1000) * 100);
    dlg.reject();
  }

  // ffplay at the preview's picture size, at the screen's top-left corner (there is no
  // window manager to move it).
  const std::string url = std::string("rtsp://") + ip + "/main.264";
  const std::string width = std::to_string(videoWidth), height = std::to_string(videoHeight);
  const pid_t ffplay = fork();
  if (ffplay == 0) {
    execlp("ffplay", "ffplay", "-loglevel", "quiet", "-fflags", "nobuffer", "-flags", "low_delay", "-framedrop",
           "-rtsp_transport", "tcp", "-an", "-left", "0", "-top", "0", "-x", width.c_str(), "-y", height.c_str(),
           url.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  QTest::qWait(8000);
  int status = 0;
  if (ffplay < 0 || waitpid(ffplay, &status, WNOHANG) != 0) {
    std::printf("ffplay: not run (Debian package ffmpeg)\n");
    return 0;
  }
  const double cpu0 = ChildCpuSeconds(ffplay);
  QElapsedTimer wall;
  wall.start();
  // ffplay keeps the picture's own shape in its window: centred, bars beside it.
  const double scale = std::min(videoWidth / 704.0, videoHeight / 576.0);
  const std::vector<double> latencies =
      Latencies(static_cast<int>((videoWidth - 704 * scale) / 2 + 24 * scale),
                static_cast<int>((videoHeight - 576 * scale) / 2 + 24 * scale), samples);
  const double cpu = (ChildCpuSeconds(ffplay) - cpu0) / (static_cast<double>(wall.elapsed()) / 1000) * 100;
  PrintLatency("ffplay ", latencies);
  std::printf("ffplay process CPU (main stream, same size): %.1f %% of one core\n", cpu);
  kill(ffplay, SIGTERM);
  waitpid(ffplay, &status, 0);
  return 0;
}
