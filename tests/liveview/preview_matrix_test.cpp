// The preview window against one simulated camera as a real camera would be: the
// camera paints its wall clock into two grey patches (sim/rtsp-camera.py), and timed
// screen grabs of the picture area tell how old the shown picture is. Runs under
// tools/netns-run --rtsp and an X server (run-with-xvfb.sh); prints its figures.
//
//   test_preview_matrix --camera IP [--size WxH] [--seconds S] [--restart-after S]
//                       [--restart-size WxH] [--restart-settings K=V,...]
//                       [--opens N --open-seconds S]
//                       [--cycles N] [--hostile refused|no-answer|unusable]
//                       [--dies-after S] [--lang en|zh] [--screenshot FILE]
//                       [--join-after S --key-every S]
//                       [--login USER:PASSWORD [--wrong-first] [--remember]] [--sub]
//
// Passes when the first picture comes within kFirstPictureMs, and from then on for
// --seconds no grab shows a picture older than kMaxAgeMs. With --restart-after the
// camera restarts once: it must be live again within kRecoverMs of serving again,
// and is watched for --seconds after that. With --opens: N fresh windows, each live
// within kFirstPictureMs and for --open-seconds. With --cycles: the window opened and
// closed 2N times; the process may not hold more memory after 2N than after N. With
// --hostile: a camera that misbehaves; the window must say so in the status text
// named, stay within kHostileGrowthKb of memory. With --dies-after: the camera's
// server is killed once the picture has been live that long; the last picture must
// stay, marked as so many seconds old, the count rising. Every window closes within
// kCloseMs. --screenshot saves the window at the end of a hostile or dying run. With
// --join-after: another viewer has played the camera for S seconds of its key-frame
// interval (--key-every) when the window opens; a picture must show within
// kJoinPictureMs, long before the next key frame, and be live once that has come.
// With --login: a camera that asks for one; the window must say so within
// kLoginAskedMs and offer the fields, and play once they are filled in and the button
// pressed (after a wrong password, with --wrong-first, which it must say and not try
// again by itself); the password must appear in no output of the process.
#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>

#include <QApplication>
#include <QDir>
#include <QPixmap>
#include <QElapsedTimer>
#include <QCheckBox>
#include <QComboBox>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScreen>
#include <QTest>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "core/text_ids.h"
#include "liveview/login_store.h"
#include "liveview/ui/camera_preview_dlg.h"
#include "sim_control.h"

namespace {

constexpr qint64 kFirstPictureMs = 8000;
constexpr qint64 kJoinPictureMs = 2500;  // ffplay shows one after 1.4 s
constexpr qint64 kLoginAskedMs = 3000;
constexpr qint64 kNoRetryMs = 4000;  // a refused login is not tried again in this time
constexpr qint64 kMaxAgeMs = 1000;
constexpr qint64 kRecoverMs = 2500;  // measured 1.1-1.2 s on an idle machine
// After a reconnect the player works off what came while it connected: the first
// pictures' ages fall from wherever that left them (near kMaxAgeMs on a busy machine)
// to the usual. Live again is this young, past that.
constexpr qint64 kCaughtUpMs = kMaxAgeMs / 2;
constexpr int kGrabMs = 97;           // not a multiple of any frame period
constexpr int kPatch = 48;            // the camera's patch side on a 704-wide picture
constexpr qint64 kReadSlackMs = 320;  // a grab's own time against the clock read before it
constexpr long kCycleGrowthKb = 8 * 1024;
constexpr qint64 kSettledMs = 20000;  // the process's memory has grown to its working size
constexpr long kMinuteGrowthKb = 512;
constexpr qint64 kMinuteCheckMs = 100000;  // measured over at least this long after kSettledMs
constexpr long kHostileGrowthKb = 96 * 1024;
constexpr qint64 kCloseMs = 500;
constexpr qint64 kStaleShownMs = preview_window::kStaleMs + 1500;  // a dead camera's picture is marked
constexpr qint64 kStatusClearsMs = 1000;                           // after the picture is live, the status is gone

// Resident memory of this process in KiB.
long RssKb() {
  long kb = -1;
  if (FILE* f = std::fopen("/proc/self/status", "r")) {
    char line[256];
    while (std::fgets(line, sizeof line, f))
      if (std::strncmp(line, "VmRSS:", 6) == 0) kb = std::atol(line + 6);
    std::fclose(f);
  }
  return kb;
}

long long WallMs() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

struct Options {
  std::string camera;
  int width = 704, height = 576;
  int seconds = 60;
  int restartAfter = -1;
  int restartWidth = 0, restartHeight = 0;
  std::string restartSettings;  // the camera's settings after its restart (a firmware that changed them)
  int opens = 0;
  int openSeconds = 10;
  int cycles = 0;
  int hostile = 0;  // the status text id a hostile camera must show
  int diesAfter = -1;
  std::string lang = "en";
  std::string screenshot;
  int joinAfter = -1;
  int keyEvery = 0;
  std::string user, password;
  bool login = false, wrongFirst = false, remember = false;
};

bool ParseSize(const char* text, int& w, int& h) { return std::sscanf(text, "%dx%d", &w, &h) == 2 && w > 0 && h > 0; }

// Whether the window shows the sub stream (--sub).
bool g_sub = false;

// Where the camera's picture lies in the picture area, centred: the main stream is
// stretched to 16:9 and fitted; the sub stream (half the main size) is shown at its
// own height, 4:3.
QRect VideoRect(QWidget* picture) {
  const double w = picture->width(), h = picture->height();
  double vw = w / h > 16.0 / 9 ? h * 16 / 9 : w, vh = w / h > 16.0 / 9 ? h : w * 9 / 16;
  if (g_sub) vh = 288, vw = 384;
  const QPoint at = picture->mapToGlobal(QPoint(0, 0));
  return QRect(at.x() + static_cast<int>((w - vw) / 2), at.y() + static_cast<int>((h - vh) / 2), static_cast<int>(vw),
               static_cast<int>(vh));
}

struct Sample {
  bool picture = false;  // anything but black where the picture lies
  qint64 ageMs = -1;
};

// The last age read, and when: a window's pictures are shown in the order they were
// taken, so the shown picture ages no faster than the clock.
struct LastReading {
  qint64 ageMs = -1;
  long long atMs = 0;
} lastReading;

// Mean grey of a small square around (x, y), and how grey (not coloured) it is.
int Level(const QImage& img, int x, int y, bool* grey) {
  long sum = 0, spread = 0, n = 0;
  for (int dy = -2; dy <= 2; ++dy)
    for (int dx = -2; dx <= 2; ++dx) {
      const QRgb p = img.pixel(std::clamp(x + dx, 0, img.width() - 1), std::clamp(y + dy, 0, img.height() - 1));
      sum += qGray(p);
      spread += std::max({qRed(p), qGreen(p), qBlue(p)}) - std::min({qRed(p), qGreen(p), qBlue(p)});
      ++n;
    }
  *grey = spread / n < 24;
  return static_cast<int>(sum / n);
}

// The shown picture's age from the fine (10 ms) and coarse (160 ms) patches. Only
// the corner with the patches and the colour bar beside them is grabbed: a grab of
// the whole area every tenth of a second would cost the machine more than the
// preview does.
Sample Grab(QWidget* picture, int camWidth, int camHeight) {
  const QRect v = VideoRect(picture);
  const double sx = static_cast<double>(v.width()) / camWidth, sy = static_cast<double>(v.height()) / camHeight;
  const int w = static_cast<int>(kPatch * 3 * sx), h = static_cast<int>(kPatch * sy);
  const long long now = WallMs();
  const QImage img = QGuiApplication::primaryScreen()->grabWindow(0, v.x(), v.y(), w, h).toImage();
  Sample s;
  if (img.isNull() || img.width() < w || img.height() < h) return s;
  bool fineGrey = false, coarseGrey = false, barGrey = false;
  const int fine = Level(img, static_cast<int>(kPatch / 2 * sx), h / 2, &fineGrey);
  const int coarse = Level(img, static_cast<int>(kPatch * 3 / 2 * sx), h / 2, &coarseGrey);
  const int bar = Level(img, static_cast<int>(kPatch * 5 / 2 * sx), h / 2, &barGrey);
  // Black where the picture lies: no picture; the bars are bright and coloured.
  s.picture = bar > 20 || !barGrey;
  if (!s.picture || !fineGrey || !coarseGrey) return s;
  const qint64 fineAge = ((now / 10 - fine) % 256 + 256) % 256 * 10;
  const qint64 coarseAge = ((now / 160 - coarse) % 256 + 256) % 256 * 160;
  // The fine age is exact modulo 2.56 s; the coarse one says which turn it is in. The
  // encoder may let the flat coarse patch lag a few levels behind (one grab in a run
  // read 38.7 s between two of 0.3 s), so a turn later than the last reading plus the
  // time since cannot be the one.
  const qint64 bound = lastReading.ageMs >= 0 ? lastReading.ageMs + (now - lastReading.atMs) + kReadSlackMs
                                              : std::numeric_limits<qint64>::max();
  qint64 best = fineAge;
  for (qint64 k = 1; k < 16 && fineAge + k * 2560 <= bound; ++k)
    if (std::llabs(fineAge + k * 2560 - coarseAge) < std::llabs(best - coarseAge)) best = fineAge + k * 2560;
  s.ageMs = best;
  lastReading = {best, now};
  return s;
}

double Percentile(std::vector<qint64> v, double p) {
  if (v.empty()) return -1;
  std::sort(v.begin(), v.end());
  return static_cast<double>(v[static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5)]);
}

struct Window {
  explicit Window(const LanguageTable& texts, const std::string& ip) : dlg(texts, LibVlc()) {
    lastReading = {};
    std::snprintf(dlg.Endpoint(), 256, "http://%s:80/Service", ip.c_str());
    dlg.Streams() = MakePreviewStreams(ip);
    dlg.show();
    if (g_sub) static_cast<QComboBox*>(dlg.Control(preview_window::kStreamList))->setCurrentIndex(1);
  }
  CCameraPreviewDlg dlg;
};

// Grabs until a live picture (age within bound) shows; its time in ms or -1.
qint64 WaitLive(QWidget* picture, const Options& o, qint64 limitMs) {
  QElapsedTimer t;
  t.start();
  Sample s;
  while (t.elapsed() < limitMs) {
    QTest::qWait(kGrabMs);
    s = Grab(picture, o.width, o.height);
    if (s.picture && s.ageMs >= 0 && s.ageMs <= kMaxAgeMs) return t.elapsed();
  }
  auto* dlg = static_cast<CCameraPreviewDlg*>(picture->window());
  const PlaybackHealth h = dlg->Player().Health();
  std::printf(
      "no live picture within %lld ms: picture %s, age %lld ms, status \"%s\", %d player starts; libvlc decoded "
      "%ld, lost %ld, drew %ld\n",
      static_cast<long long>(limitMs), s.picture ? "shown" : "missing", static_cast<long long>(s.ageMs),
      qPrintable(dlg->Status()->isVisible() ? dlg->Status()->text() : QString()), dlg->Player().Starts(), h.decoded,
      h.lost, h.displayed);
  return -1;
}

// The ages a run saw, and its summary line.
struct Ages {
  std::vector<qint64> ms;
  int over = 0;
  void Add(qint64 age) {
    ms.push_back(age);
    if (age > kMaxAgeMs) ++over;
  }
  void Print(const char* what) const {
    std::printf("%s: %zu grabs, picture age ms median %.0f p90 %.0f max %.0f; over %lld ms: %d\n", what, ms.size(),
                Percentile(ms, 0.5), Percentile(ms, 0.9), Percentile(ms, 1.0), static_cast<long long>(kMaxAgeMs), over);
  }
};

// Closes the window as the user would and says whether that was quick enough.
bool Close(CCameraPreviewDlg& dlg, qint64* worst = nullptr) {
  QElapsedTimer closing;
  closing.start();
  dlg.reject();
  const qint64 ms = closing.elapsed();
  if (worst) *worst = std::max(*worst, ms);
  if (ms > kCloseMs) std::printf("FAIL: closing took %lld ms\n", static_cast<long long>(ms));
  return ms <= kCloseMs;
}

QString StatusText(const CCameraPreviewDlg& dlg) {
  return dlg.Status()->isVisible() ? dlg.Status()->text() : QString();
}

void Screenshot(const CCameraPreviewDlg& dlg, const std::string& file) {
  if (file.empty()) return;
  const QPoint at = dlg.mapToGlobal(QPoint(0, 0));
  const QPixmap shot = QGuiApplication::primaryScreen()->grabWindow(0, at.x(), at.y(), dlg.width(), dlg.height());
  std::printf("screenshot %s: %s\n", file.c_str(), shot.save(QString::fromStdString(file)) ? "saved" : "FAILED");
}

// Shows the window and waits for its first live picture; the picture area, or null.
QWidget* OpenLive(Window& w, const Options& o) {
  if (!QTest::qWaitForWindowExposed(&w.dlg)) return nullptr;
  QWidget* picture = w.dlg.Control(preview_window::kPicture);
  const qint64 first = WaitLive(picture, o, kFirstPictureMs);
  std::printf("first live picture after %lld ms\n", static_cast<long long>(first));
  return first < 0 ? nullptr : picture;
}

// Opens the window on a camera another viewer has played for --join-after seconds: a
// picture within kJoinPictureMs, then, once the next key frame has come, live.
QWidget* JoinLive(Window& w, const Options& o, const QElapsedTimer& watching) {
  if (!QTest::qWaitForWindowExposed(&w.dlg)) return nullptr;
  QWidget* picture = w.dlg.Control(preview_window::kPicture);
  QElapsedTimer t;
  t.start();
  while (t.elapsed() < kJoinPictureMs && !Grab(picture, o.width, o.height).picture) QTest::qWait(kGrabMs);
  std::printf("first picture %lld ms after joining %d s into a %d s key-frame interval\n",
              static_cast<long long>(t.elapsed()), o.joinAfter, o.keyEvery);
  if (t.elapsed() >= kJoinPictureMs) return nullptr;
  // Until the key frame the picture is what the decoder makes of pictures whose
  // references it never saw: no clock can be read from it.
  while (watching.elapsed() < (o.keyEvery + 1) * 1000LL) QTest::qWait(kGrabMs);
  const qint64 live = WaitLive(picture, o, kFirstPictureMs);
  std::printf("live %lld ms after the key frame was due\n", static_cast<long long>(live));
  return live < 0 ? nullptr : picture;
}

// Types the login into the window's fields and presses its button, as the operator does.
void EnterLogin(CCameraPreviewDlg& dlg, const std::string& user, const std::string& password, bool remember) {
  dlg.UserField()->clear();
  QTest::keyClicks(dlg.UserField(), QString::fromStdString(user));
  QTest::keyClicks(dlg.PasswordField(), QString::fromStdString(password));
  if (remember != dlg.RememberBox()->isChecked()) QTest::mouseClick(dlg.RememberBox(), Qt::LeftButton);
  QTest::mouseClick(dlg.LogInButton(), Qt::LeftButton);
}

// Waits until the window says `id` with its login fields shown.
bool AsksLogin(CCameraPreviewDlg& dlg, const LanguageTable& texts, int id) {
  const QString expected = QString::fromStdWString(texts.String(id));
  QElapsedTimer t;
  t.start();
  while (t.elapsed() < kLoginAskedMs && (StatusText(dlg) != expected || !dlg.LoginPanel()->isVisible()))
    QTest::qWait(50);
  std::printf("after %lld ms: status \"%s\", login fields %s\n", static_cast<long long>(t.elapsed()),
              qPrintable(StatusText(dlg)), dlg.LoginPanel()->isVisible() ? "shown" : "hidden");
  return StatusText(dlg) == expected && dlg.LoginPanel()->isVisible();
}

int Connections(const std::string& camera) {
  const std::string answer = CameraControl("connections " + camera);
  return answer.rfind("ok ", 0) == 0 ? std::atoi(answer.c_str() + 3) : -1;
}

// The camera's login through the window's fields, then live; false with the reason
// printed.
bool LogIn(Window& w, const LanguageTable& texts, const Options& o) {
  if (!QTest::qWaitForWindowExposed(&w.dlg) || !AsksLogin(w.dlg, texts, text_ids::kPreviewLoginNeeded)) return false;
  if (!o.screenshot.empty()) {  // as the operator sees it while typing
    QTest::keyClicks(w.dlg.UserField(), QString::fromStdString(o.user));
    QTest::keyClicks(w.dlg.PasswordField(), QString::fromStdString(o.password));
    QTest::qWait(300);  // the fields' own windows drawn
    Screenshot(w.dlg, o.screenshot);
    w.dlg.PasswordField()->clear();
  }
  if (o.wrongFirst) {
    EnterLogin(w.dlg, o.user, o.password + "-wrong", false);
    if (!AsksLogin(w.dlg, texts, text_ids::kPreviewLoginRefused)) return false;
    const int before = Connections(o.camera);
    QTest::qWait(kNoRetryMs);
    const int after = Connections(o.camera);
    std::printf("connections while the wrong password stood: %d then %d\n", before, after);
    if (before < 0 || after != before) return false;
  }
  if (o.remember && !w.dlg.RememberBox()->isEnabled()) {
    std::printf("no secret store to remember the login in\n");
    return false;
  }
  EnterLogin(w.dlg, o.user, o.password, o.remember);
  return true;
}

// Whether `file` holds `text`.
bool FileHolds(const std::string& file, const std::string& text) {
  std::FILE* f = std::fopen(file.c_str(), "rb");
  if (!f) return false;
  std::string all;
  char buf[65536];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) all.append(buf, n);
  std::fclose(f);
  return all.find(text) != std::string::npos;
}

int RunLong(const LanguageTable& texts, Options o) {
  QElapsedTimer watching;
  if (o.joinAfter >= 0) {
    const int watchFor = o.keyEvery + o.seconds + 60;
    if (CameraControl("watch " + o.camera + " /main.264 " + std::to_string(watchFor)) != "ok") return 1;
    watching.start();
    QTest::qWait(o.joinAfter * 1000);
  }
  Window w(texts, o.camera);
  if (o.login && !LogIn(w, texts, o)) return 1;
  QWidget* picture = o.joinAfter >= 0 ? JoinLive(w, o, watching) : OpenLive(w, o);
  if (!picture) return 1;

  Ages ages;
  qint64 outageFrom = -1, servingAgain = -1, recovery = -1, missingSince = -1, liveSince = 0;
  int statusOverLive = 0;
  bool restarted = false;
  // With a restart the run goes on for --seconds after the picture is live again.
  const qint64 watchMs = o.seconds * 1000LL;
  qint64 endMs = o.restartAfter >= 0 ? -1 : watchMs;
  const qint64 rssAt = std::max(kSettledMs, (o.restartAfter >= 0 ? o.restartAfter * 1000LL : 0) + watchMs / 3);
  long rssFrom = -1;
  qint64 rssFromMs = 0;
  QElapsedTimer t;
  t.start();
  while (endMs < 0 || t.elapsed() < endMs) {
    if (rssFrom < 0 && t.elapsed() >= rssAt) {
      rssFrom = RssKb();
      rssFromMs = t.elapsed();
    }
    if (!restarted && o.restartAfter >= 0 && t.elapsed() >= o.restartAfter * 1000LL) {
      restarted = true;
      std::string settings = o.restartSettings;
      if (o.restartWidth)
        settings += (settings.empty() ? "size=" : ",size=") + std::to_string(o.restartWidth) + "x" +
                    std::to_string(o.restartHeight);
      if (!settings.empty() && CameraControl("config " + o.camera + " " + settings) != "ok") return 1;
      if (CameraControl("restart " + o.camera + " 1000") != "ok") return 1;
      outageFrom = t.elapsed();
      servingAgain = outageFrom + 1000;
      if (o.restartWidth) o.width = o.restartWidth, o.height = o.restartHeight;
    }
    QTest::qWait(kGrabMs);
    const Sample s = Grab(picture, o.width, o.height);
    const qint64 age = s.picture && s.ageMs >= 0 ? s.ageMs : -1;
    if (outageFrom >= 0) {
      if (age >= 0 && age <= kCaughtUpMs && t.elapsed() > servingAgain) {
        recovery = t.elapsed() - servingAgain;
        outageFrom = -1;
        endMs = t.elapsed() + watchMs;
        liveSince = t.elapsed();
      } else if (t.elapsed() - servingAgain > kRecoverMs) {
        std::printf("FAIL: not live again %lld ms after the camera served again\n",
                    static_cast<long long>(t.elapsed() - servingAgain));
        return 1;
      }
      continue;
    }
    // No picture at all (the player redrawing its window) counts once it lasts longer
    // than a picture may be old.
    if (age < 0) {
      if (missingSince < 0) missingSince = t.elapsed();
      if (t.elapsed() - missingSince <= kMaxAgeMs) continue;
    } else {
      missingSince = -1;
    }
    ages.Add(age < 0 ? 99999 : age);
    if (age >= 0 && age <= kMaxAgeMs && t.elapsed() - liveSince > kStatusClearsMs && !StatusText(w.dlg).isEmpty() &&
        statusOverLive++ == 0)
      std::printf("at %.1f s: status \"%s\" over a live picture\n", static_cast<double>(t.elapsed()) / 1000,
                  qPrintable(StatusText(w.dlg)));
    if (age < 0 || age > kMaxAgeMs)
      std::printf("at %.1f s: picture %s, age %lld ms\n", static_cast<double>(t.elapsed()) / 1000,
                  s.picture ? "shown" : "missing", static_cast<long long>(age));
  }
  if (!o.login) Screenshot(w.dlg, o.screenshot);
  ages.Print("picture");
  if (restarted) std::printf("live again %lld ms after the camera served again\n", static_cast<long long>(recovery));
  const double perMinute =
      static_cast<double>(RssKb() - rssFrom) / (static_cast<double>(t.elapsed() - rssFromMs) / 60000);
  std::printf("resident memory %ld KiB, %+.0f KiB a minute from %lld s on\n", RssKb(), perMinute,
              static_cast<long long>(rssFromMs / 1000));
  int failures = ages.over + statusOverLive;
  if (t.elapsed() - rssFromMs >= kMinuteCheckMs && perMinute > kMinuteGrowthKb) {
    std::printf("FAIL: memory grows\n");
    ++failures;
  }
  const PlaybackHealth health = w.dlg.Player().Health();
  std::printf(
      "player starts %d, restarts for a still picture %d; the last player's new pictures %ld (libvlc "
      "drew %ld)\n",
      w.dlg.Player().Starts(), w.dlg.Player().FrozenRestarts(), health.NewPictures(), health.displayed);
  qint64 closeMs = 0;
  failures += !Close(w.dlg, &closeMs);
  std::printf("closing took %lld ms\n", static_cast<long long>(closeMs));
  return failures == 0 ? 0 : 1;
}

int RunOpens(const LanguageTable& texts, const Options& o) {
  int passed = 0;
  qint64 slowest = 0, worstClose = 0;
  bool closedInTime = true;
  Ages ages;
  for (int i = 0; i < o.opens; ++i) {
    bool ok = false;
    {
      Window w(texts, o.camera);
      QWidget* picture = w.dlg.Control(preview_window::kPicture);
      const qint64 first = QTest::qWaitForWindowExposed(&w.dlg) ? WaitLive(picture, o, kFirstPictureMs) : -1;
      ok = first >= 0;
      slowest = std::max(slowest, first);
      QElapsedTimer t;
      t.start();
      qint64 worst = 0;
      while (ok && t.elapsed() < o.openSeconds * 1000LL) {
        QTest::qWait(kGrabMs);
        const Sample s = Grab(picture, o.width, o.height);
        const qint64 age = s.picture && s.ageMs >= 0 ? s.ageMs : 99999;
        ages.Add(age);
        worst = std::max(worst, age);
        ok = age <= kMaxAgeMs;
      }
      std::printf("open %d: first live picture %lld ms, worst age %lld ms: %s\n", i + 1, static_cast<long long>(first),
                  static_cast<long long>(worst), ok ? "live" : "FAILED");
      closedInTime &= Close(w.dlg, &worstClose);
    }
    passed += ok;
  }
  ages.Print("picture");
  std::printf("fresh opens live: %d of %d; slowest first picture %lld ms; slowest close %lld ms\n", passed, o.opens,
              static_cast<long long>(slowest), static_cast<long long>(worstClose));
  return passed == o.opens && closedInTime ? 0 : 1;
}

int RunCycles(const LanguageTable& texts, const Options& o) {
  long afterN = 0;
  qint64 worstClose = 0;
  bool closedInTime = true;
  for (int i = 1; i <= 2 * o.cycles; ++i) {
    {
      Window w(texts, o.camera);
      QWidget* picture = w.dlg.Control(preview_window::kPicture);
      if (!QTest::qWaitForWindowExposed(&w.dlg) || WaitLive(picture, o, kFirstPictureMs) < 0) {
        std::printf("FAIL: no live picture in cycle %d\n", i);
        return 1;
      }
      QTest::qWait(1000);
      closedInTime &= Close(w.dlg, &worstClose);
    }
    QTest::qWait(200);
    const struct mallinfo2 heap = mallinfo2();
    std::printf("cycle %d: %ld KiB resident, %zu KiB of it the heap's in use\n", i, RssKb(),
                (heap.uordblks + heap.hblkhd) / 1024);
    if (i == o.cycles) afterN = RssKb();
  }
  const long growth = RssKb() - afterN;
  std::printf("resident memory after %d cycles %ld KiB, after %d: %ld KiB (%+.1f KiB a cycle); slowest close %lld ms\n",
              o.cycles, afterN, 2 * o.cycles, RssKb(), static_cast<double>(growth) / o.cycles,
              static_cast<long long>(worstClose));
  return growth <= kCycleGrowthKb && closedInTime ? 0 : 1;
}

int RunHostile(const LanguageTable& texts, const Options& o) {
  const long before = RssKb();
  long peak = before;
  Window w(texts, o.camera);
  if (!QTest::qWaitForWindowExposed(&w.dlg)) return 1;
  QElapsedTimer t;
  t.start();
  while (t.elapsed() < o.seconds * 1000LL) {
    QTest::qWait(50);
    peak = std::max(peak, RssKb());
  }
  const QString status = StatusText(w.dlg);
  const QString expected = QString::fromStdWString(texts.String(o.hostile));
  // A new connection a watchdog tick at most: a camera that redirects to itself once
  // had 200 in 88 ms.
  const int connections = Connections(o.camera);
  const bool few = connections <= o.seconds + 2;
  std::printf("connections to the camera: %d (at most %d)\n", connections, o.seconds + 2);
  Screenshot(w.dlg, o.screenshot);
  qint64 closeMs = 0;
  const bool closed = Close(w.dlg, &closeMs);
  std::printf(
      "status \"%s\" (expected \"%s\"); %d starts; resident memory grew %ld KiB at most; closing took %lld ms\n",
      qPrintable(status), qPrintable(expected), w.dlg.Player().Starts(), peak - before,
      static_cast<long long>(closeMs));
  return status == expected && peak - before <= kHostileGrowthKb && closed && few ? 0 : 1;
}

// The seconds a stale-picture status names, or -1 when the text is not that status.
int StaleSeconds(const QString& shown, const LanguageTable& texts) {
  const QString form = QString::fromStdWString(texts.String(text_ids::kPreviewNoPicture));
  const auto at = form.indexOf(QStringLiteral("%d"));
  if (at < 0) return -1;
  const QString head = form.left(at), tail = form.mid(at + 2);
  if (!shown.startsWith(head) || !shown.endsWith(tail) || shown.size() <= head.size() + tail.size()) return -1;
  bool ok = false;
  const int n = shown.mid(head.size(), shown.size() - head.size() - tail.size()).toInt(&ok);
  return ok ? n : -1;
}

// A camera that dies while its picture is live: the last picture stays, and the
// status says for how long no new one has come.
int RunDies(const LanguageTable& texts, const Options& o) {
  Window w(texts, o.camera);
  QWidget* picture = OpenLive(w, o);
  if (!picture) return 1;
  Ages ages;
  QElapsedTimer t;
  t.start();
  while (t.elapsed() < o.diesAfter * 1000LL) {
    QTest::qWait(kGrabMs);
    const Sample s = Grab(picture, o.width, o.height);
    ages.Add(s.picture && s.ageMs >= 0 ? s.ageMs : 99999);
    if (t.elapsed() > kStatusClearsMs && !StatusText(w.dlg).isEmpty()) {
      std::printf("FAIL: status \"%s\" over a live picture\n", qPrintable(StatusText(w.dlg)));
      return 1;
    }
  }
  ages.Print("live picture");
  if (CameraControl("die " + o.camera) != "ok") return 1;
  t.restart();
  int failures = ages.over;
  int seconds = -1, firstSeconds = -1;
  qint64 markedAt = -1;
  while (t.elapsed() < o.seconds * 1000LL) {
    QTest::qWait(250);
    const QString status = StatusText(w.dlg);
    const int n = StaleSeconds(status, texts);
    if (n < 0 && markedAt >= 0) {
      std::printf("FAIL: at %.1f s status \"%s\"\n", static_cast<double>(t.elapsed()) / 1000, qPrintable(status));
      ++failures;
      break;
    }
    if (n < 0) {
      if (t.elapsed() > kStaleShownMs) {
        std::printf("FAIL: no stale marking %lld ms after the camera died (status \"%s\")\n",
                    static_cast<long long>(t.elapsed()), qPrintable(status));
        return 1;
      }
      continue;
    }
    if (markedAt < 0) {
      markedAt = t.elapsed();
      firstSeconds = n;
      std::printf("marked \"%s\" %lld ms after the camera died\n", qPrintable(status),
                  static_cast<long long>(markedAt));
    }
    seconds = n;
    // The last picture stays under the marking (the patches sit above the status band).
    if (!Grab(picture, o.width, o.height).picture) {
      std::printf("FAIL: the last picture is gone at %.1f s\n", static_cast<double>(t.elapsed()) / 1000);
      ++failures;
      break;
    }
  }
  const qint64 markedMs = t.elapsed() - markedAt;
  std::printf("stale marking went from %d s to %d s over %lld ms\n", firstSeconds, seconds,
              static_cast<long long>(markedMs));
  // The count follows the clock, to the second.
  if (markedAt < 0 || std::abs(seconds - firstSeconds - static_cast<int>(markedMs / 1000)) > 1) ++failures;
  Screenshot(w.dlg, o.screenshot);
  failures += !Close(w.dlg);
  return failures == 0 ? 0 : 1;
}

int HostileStatus(const char* name) {
  if (std::strcmp(name, "refused") == 0) return text_ids::kPreviewRefused;
  if (std::strcmp(name, "no-answer") == 0) return text_ids::kPreviewNoAnswer;
  if (std::strcmp(name, "unusable") == 0) return text_ids::kPreviewUnusable;
  if (std::strcmp(name, "redirected") == 0) return text_ids::kPreviewRedirected;
  if (std::strcmp(name, "udp-only") == 0) return text_ids::kPreviewUdpOnly;
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  Options o;
  for (int i = 1; i < argc; i += 2) {
    const std::string k = argv[i];
    const char* v = i + 1 < argc ? argv[i + 1] : "";
    bool ok = true;
    if (k == "--camera") o.camera = v;
    else if (k == "--size") ok = ParseSize(v, o.width, o.height);
    else if (k == "--seconds") o.seconds = std::clamp(std::atoi(v), 1, 3600);
    else if (k == "--restart-after") o.restartAfter = std::clamp(std::atoi(v), 0, 3600);
    else if (k == "--restart-size") ok = ParseSize(v, o.restartWidth, o.restartHeight);
    else if (k == "--restart-settings") o.restartSettings = v;
    else if (k == "--opens") o.opens = std::clamp(std::atoi(v), 0, 1000);
    else if (k == "--open-seconds") o.openSeconds = std::clamp(std::atoi(v), 1, 3600);
    else if (k == "--cycles") o.cycles = std::clamp(std::atoi(v), 1, 100);
    else if (k == "--hostile") ok = (o.hostile = HostileStatus(v)) != 0;
    else if (k == "--dies-after") o.diesAfter = std::clamp(std::atoi(v), 1, 3600);
    else if (k == "--lang") ok = (o.lang = v) == "en" || o.lang == "zh";
    else if (k == "--screenshot") o.screenshot = v;
    else if (k == "--join-after") o.joinAfter = std::clamp(std::atoi(v), 0, 60);
    else if (k == "--key-every") o.keyEvery = std::clamp(std::atoi(v), 1, 60);
    else if (k == "--login") {
      const std::string login = v;
      const auto colon = login.find(':');
      ok = o.login = colon != std::string::npos;
      if (ok) o.user = login.substr(0, colon), o.password = login.substr(colon + 1);
    } else if (k == "--sub") {
      g_sub = true;
      --i;
    } else if (k == "--wrong-first" || k == "--remember") {
      (k == "--wrong-first" ? o.wrongFirst : o.remember) = true;
      --i;  // a flag without a value
    } else ok = false;
    if (!ok) {
      std::fprintf(stderr, "test_preview_matrix: bad argument %s %s\n", k.c_str(), v);
      return 2;
    }
  }
  if (o.camera.empty() || !InPrivateNetworkNamespace() || !std::getenv("SORBECK_RTSP_CONTROL")) {
    std::fprintf(stderr, "run through tools/netns-run --rtsp with --camera IP\n");
    return 2;
  }
  QDir::setCurrent(QStringLiteral(SORBECK_SOURCE_DIR "/lang"));
  LanguageTable texts;
  texts.Load(o.lang == "zh" ? L"0804" : L"0409");
  // What the process writes goes through a file, so that the password can be looked for.
  const std::string output = "/tmp/sorbeck-login-output-" + std::to_string(getpid());
  const int realErr = o.login ? dup(2) : -1, realOut = o.login ? dup(1) : -1;
  if (o.login) {
    std::fflush(stdout);
    const int file = open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    dup2(file, 1);
    dup2(file, 2);
    close(file);
  }
  int status = o.hostile          ? RunHostile(texts, o)
               : o.diesAfter >= 0 ? RunDies(texts, o)
               : o.cycles > 0     ? RunCycles(texts, o)
               : o.opens > 0      ? RunOpens(texts, o)
                                  : RunLong(texts, o);
  if (o.remember) {  // from the secret store, as the next run finds it
    const auto kept = LoginStore().Find(o.camera);
    std::printf("the secret store %s the login\n", kept && kept->password == o.password ? "keeps" : "does NOT keep");
    if (!kept || kept->password != o.password) status = 1;
  }
  if (o.login) {
    std::fflush(stdout);
    dup2(realOut, 1);
    dup2(realErr, 2);
    const bool leaked = FileHolds(output, o.password);
    if (std::FILE* f = std::fopen(output.c_str(), "rb")) {
      char buf[65536];
      std::size_t n;
      while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) std::fwrite(buf, 1, n, stdout);
      std::fclose(f);
    }
    std::remove(output.c_str());
    std::printf("the password %s in the process's output\n", leaked ? "APPEARS" : "appears nowhere");
    if (leaked) status = 1;
  }
  std::printf("%s\n", status == 0 ? "PASS" : "FAIL");
  return status;
}
