// The preview window playing the simulated cameras for real: libvlc, the RTSP bridge,
// an X server (Xvfb, started by run-with-xvfb.sh) and sim/rtsp-camera.py in a private
// network namespace. Pixels are read from a screen grab: libvlc draws into its own
// window, which the toolkit's widget grab cannot see.
#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QElapsedTimer>
#include <QImage>
#include <QScreen>
#include <QTest>
#include <cstdio>
#include <cstdlib>

#include "liveview/ui/camera_preview_dlg.h"
#include "sim_control.h"

using namespace preview_window;

namespace {

constexpr const char* kCamera = "10.77.1.1";

QImage Grab(QWidget* picture) {
  const QPoint at = picture->mapToGlobal(QPoint(0, 0));
  return QGuiApplication::primaryScreen()
      ->grabWindow(0, at.x(), at.y(), picture->width(), picture->height())
      .toImage()
      .convertToFormat(QImage::Format_RGB32);
}

// Mean brightness (0-255) of a band of rows.
double Brightness(const QImage& img, int fromRow, int rows) {
  double sum = 0;
  long n = 0;
  for (int y = fromRow; y < std::min(img.height(), fromRow + rows); ++y)
    for (int x = 0; x < img.width(); x += 4) {
      sum += qGray(img.pixel(x, y));
      ++n;
    }
  return n ? sum / n : 0;
}

long ChangedPixels(const QImage& a, const QImage& b) {
  long n = 0;
  for (int y = 0; y < std::min(a.height(), b.height()); y += 2)
    for (int x = 0; x < std::min(a.width(), b.width()); x += 2)
      n += std::abs(qGray(a.pixel(x, y)) - qGray(b.pixel(x, y))) > 24;
  return n;
}

// Waits up to `ms` for a live picture: not black, and changing between two grabs.
// Returns the milliseconds it took, or -1.
qint64 WaitForLivePicture(QWidget* picture, int ms) {
  QElapsedTimer t;
  t.start();
  QImage last;
  while (t.elapsed() < ms) {
    QTest::qWait(150);
    const QImage now = Grab(picture);
    if (!last.isNull() && Brightness(now, 0, now.height()) > 20 && ChangedPixels(last, now) > 200) return t.elapsed();
    last = now;
  }
  return -1;
}

}  // namespace

class PreviewEndToEndTest : public QObject {
  Q_OBJECT

 private slots:
  void initTestCase() {
    QVERIFY2(InPrivateNetworkNamespace(), "run this only through tools/netns-run --rtsp");
    QVERIFY2(std::getenv("SORBECK_RTSP_CONTROL"), "the RTSP cameras run with tools/netns-run --rtsp");
    QCOMPARE(QGuiApplication::platformName(), QString("xcb"));
    QDir::setCurrent(QStringLiteral(SORBECK_SOURCE_DIR "/lang"));
    texts_.Load(L"0409");
  }

  void playsSwitchesAndRecovers() {
    CCameraPreviewDlg dlg(texts_, LibVlc());
    std::snprintf(dlg.Endpoint(), 256, "http://%s:80/Service", kCamera);
    dlg.Streams() = MakePreviewStreams(kCamera);
    dlg.show();
    QVERIFY(QTest::qWaitForWindowExposed(&dlg));
    QWidget* picture = dlg.Control(kPicture);

    const qint64 first = WaitForLivePicture(picture, 10000);
    QVERIFY2(first >= 0, "the main stream shows no moving picture within 10 s");
    std::printf("main stream: moving picture after %lld ms\n", static_cast<long long>(first));
    // The main stream, stretched to 16:9, fills the area's height.
    QVERIFY(Brightness(Grab(picture), 2, 6) > 20);

    auto* types = static_cast<QComboBox*>(dlg.Control(kStreamList));
    types->setFocus();
    QTest::keyClick(types, Qt::Key_Down);
    QCOMPARE(types->currentIndex(), 1);
    const qint64 sub = WaitForLivePicture(picture, 10000);
    QVERIFY2(sub >= 0, "the sub stream shows no moving picture within 10 s");
    // The sub stream at its own size (352 x 288) leaves the top rows black.
    QTRY_VERIFY_WITH_TIMEOUT(Brightness(Grab(picture), 2, 6) < 8, 3000);
    std::printf("sub stream: moving picture after %lld ms\n", static_cast<long long>(sub));

    // The camera drops its viewers; the watchdog keeps trying and plays it again.
    const int starts = dlg.Player().Starts();
    QCOMPARE(CameraControl(std::string("stop ") + kCamera), std::string("ok"));
    QTRY_VERIFY_WITH_TIMEOUT(dlg.Player().Starts() > starts, 4000);
    QCOMPARE(CameraControl(std::string("start ") + kCamera), std::string("ok"));
    // About two seconds on a quiet machine; the bound leaves room for a crowded one.
    const qint64 back = WaitForLivePicture(picture, 15000);
    QVERIFY2(back >= 0, qPrintable(QString("the picture did not come back within 15 s after the camera "
                                           "restarted (player state %1, %2 starts)")
                                       .arg(dlg.Player().State())
                                       .arg(dlg.Player().Starts())));
    // Playing; a live source may pass through buffering for a moment as it settles.
    QTRY_COMPARE_WITH_TIMEOUT(dlg.Player().State(), 3, 2000);
    std::printf("camera back: moving picture again after %lld ms\n", static_cast<long long>(back));
    // Still the selected sub stream; a new player's first pictures may show at another size.
    QTRY_VERIFY_WITH_TIMEOUT(Brightness(Grab(picture), 2, 6) < 8, 3000);
  }

 private:
  LanguageTable texts_;
};

QTEST_MAIN(PreviewEndToEndTest)
#include "preview_e2e_test.moc"
