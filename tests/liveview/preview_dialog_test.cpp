// The preview window through its widgets, over a recording libvlc, against the
// simulated fleet in a private network namespace: what the buttons send is read from
// the simulator's record files.
#include <QApplication>
#include <QComboBox>
#include <QElapsedTimer>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <filesystem>
#include <functional>

#include "app/quillon_dlg.h"
#include "fake_device_source.h"
#include "fake_vlc.h"
#include "lang_dir.h"
#include "ledger/ledger.h"
#include "liveview/ui/camera_preview_dlg.h"
#include "platform/fake_prompt.h"
#include "sim_control.h"
#include "sim_records.h"

namespace fs = std::filesystem;
using namespace preview_window;

namespace {

// Commands the device at `ip` recorded, in order.
std::vector<Cmd> Received(const QString& ip) {
  return ReadCommands(QString::fromLocal8Bit(std::getenv("SORBECK_SIM_RECORDS")) + "/" + ip + ".jsonl");
}

QByteArray PtzDoc(const char* word) { return QByteArray("{\n\t\"cmd\":\t\"") + word + "\"\n}"; }

// Runs `check` on the preview window once the modal loop shows it, then closes it.
void WhenPreviewOpens(std::function<void(CCameraPreviewDlg&)> check, bool* seen) {
  QTimer::singleShot(50, [check, seen] {
    auto* dlg = qobject_cast<CCameraPreviewDlg*>(QApplication::activeModalWidget());
    *seen = dlg != nullptr;
    if (!dlg) return;
    check(*dlg);
    dlg->reject();
  });
}

}  // namespace

class PreviewDialogTest : public QObject {
  Q_OBJECT

 private slots:
  void initTestCase() {
    QVERIFY2(InPrivateNetworkNamespace(), "run this only through tools/netns-run");
    LoadShippedChinese(langDir_, texts_);
    if (QTest::currentTestFailed()) return;
    CCameraPreviewDlg::SetVlcForTests(&vlc_);
  }
  void cleanupTestCase() { CCameraPreviewDlg::SetVlcForTests(nullptr); }
  void init() { vlc_ = FakeVlc(); }

  void uidRule_data() {
    QTest::addColumn<QString>("uid");
    QTest::addColumn<int>("result");
    QTest::newRow("empty") << "" << -1;
    QTest::newRow("nine") << "ABCDEFGHI" << -1;
    QTest::newRow("placeholder") << "NGLSPP-308651-KLHPV" << -1;
    QTest::newRow("ten") << "ABCDEFGHIJ" << 0;
    QTest::newRow("lower-case placeholder") << "nglspp-308651-klhpv" << 0;
  }
  void uidRule() {
    QFETCH(QString, uid);
    QFETCH(int, result);
    FakePrompt prompt;
    auto* source = new FakeDeviceSource;
    CQuillonDlg main(texts_, prompt, std::unique_ptr<DeviceSource>(source));
    source->Put("02:5b:20:00:09:10", Row(17, L"10.77.1.1", nullptr, uid.toStdWString()));
    QCOMPARE(main.HandleDeviceUpdate(DeviceUpdate::Added, "02:5b:20:00:09:10"), 0);

    bool seen = false;
    WhenPreviewOpens([](CCameraPreviewDlg&) {}, &seen);
    QCOMPARE(main.OpenLivePreview(0), result);
    QTest::qWait(100);
    QCOMPARE(seen, result == 0);
    QCOMPARE(vlc_.Count("instance"), result == 0 ? 1 : 0);
    QVERIFY(prompt.Calls().empty());
    QCOMPARE(vlc_.live, 0);  // closing stopped and released everything
  }

  // The window as the main window opens it: endpoint, both streams, the main one playing.
  void opensOnTheRowsDevice() {
    FakePrompt prompt;
    auto* source = new FakeDeviceSource;
    CQuillonDlg main(texts_, prompt, std::unique_ptr<DeviceSource>(source));
    source->Put("02:5b:20:00:09:10", Row(17, L"10.77.1.2", nullptr, L"QZVN-123456-ABCDE"));
    QCOMPARE(main.HandleDeviceUpdate(DeviceUpdate::Added, "02:5b:20:00:09:10"), 0);
    bool seen = false;
    WhenPreviewOpens(
        [](CCameraPreviewDlg& dlg) {
          QCOMPARE(QString(dlg.Endpoint()), QString("http://10.77.1.2:80/Service"));
          QCOMPARE(dlg.Streams().size(), std::size_t(2));
          QCOMPARE(QString(dlg.Streams()[0].url), QString("rtsp://10.77.1.2/main.264"));
          QCOMPARE(dlg.Streams()[1].subStream, 1);
          QCOMPARE(dlg.windowTitle(), QString("视频预览"));
        },
        &seen);
    QCOMPARE(main.OpenLivePreview(0), 0);
    QVERIFY(seen);
    QCOMPARE(vlc_.calls.at(1), std::string("media rtsp://10.77.1.2/main.264"));
    QCOMPARE(vlc_.Count("aspect 16:9"), 1);
  }

  void textsAndLists() {
    CCameraPreviewDlg dlg(texts_, vlc_);
    dlg.Streams() = MakePreviewStreams("10.77.1.1");
    dlg.show();
    QCOMPARE(dlg.windowTitle(), QString("视频预览"));
    QCOMPARE(static_cast<QLabel*>(dlg.Control(kChannelLabel))->text(), QString("视频通道"));
    QCOMPARE(static_cast<QLabel*>(dlg.Control(kStreamLabel))->text(), QString("视频类型"));
    auto* channels = static_cast<QComboBox*>(dlg.Control(kChannelList));
    QCOMPARE(channels->count(), 1);
    QCOMPARE(channels->itemText(0), QString("通道数01"));
    auto* types = static_cast<QComboBox*>(dlg.Control(kStreamList));
    QCOMPARE(types->count(), 2);
    QCOMPARE(types->itemText(0), QString("主码流"));
    QCOMPARE(types->itemText(1), QString("子码流"));
    QCOMPARE(types->currentIndex(), 0);
    // Choosing the only channel changes nothing.
    QTest::keyClick(channels, Qt::Key_Down);
    QCOMPARE(vlc_.Count("instance"), 1);
    QVERIFY(!dlg.windowIcon().isNull());
    QVERIFY(!static_cast<QPushButton*>(dlg.Control(kLeft))->icon().isNull());
  }

  void streamSwitchThroughTheList() {
    CCameraPreviewDlg dlg(texts_, vlc_);
    dlg.Streams() = MakePreviewStreams("10.77.1.1");
    dlg.show();
    auto* types = static_cast<QComboBox*>(dlg.Control(kStreamList));
    types->setFocus();
    QTest::keyClick(types, Qt::Key_Down);
    QCOMPARE(vlc_.Count("instance"), 2);
    QCOMPARE(vlc_.Count("media rtsp://10.77.1.1/sub.264"), 1);
    QCOMPARE(vlc_.Count("aspect 4:3"), 1);
    QCOMPARE(vlc_.Count("scale 1.0"), 1);
    QTest::keyClick(types, Qt::Key_Up);
    QCOMPARE(vlc_.Count("instance"), 3);
    QCOMPARE(vlc_.Count("media rtsp://10.77.1.1/main.264"), 2);
    QCOMPARE(vlc_.Count("release-instance"), 2);  // one instance per stream
  }

  // The one-second timer restarts an ended player with the selected stream.
  void watchdogRestartsTheSelectedStream() {
    CCameraPreviewDlg dlg(texts_, vlc_);
    dlg.Streams() = MakePreviewStreams("10.77.1.1");
    dlg.show();
    static_cast<QComboBox*>(dlg.Control(kStreamList))->setCurrentIndex(1);
    // Until the first tick, not a fixed wait that a busy machine can outlast.
    QTRY_VERIFY_WITH_TIMEOUT(vlc_.Count("state") >= 1, 3000);
    QCOMPARE(vlc_.Count("instance"), 2);  // a playing player is left alone
    QVERIFY(vlc_.Count("state") >= 1);
    vlc_.state = kVlcEnded;
    QTRY_COMPARE_WITH_TIMEOUT(vlc_.Count("instance"), 3, 1500);
    QCOMPARE(vlc_.Count("media rtsp://10.77.1.1/sub.264"), 2);
  }

  // The picture area says what is wrong while no live picture shows, in the language
  // file's words, and says nothing while pictures come.
  void statusInThePictureArea() {
    CCameraPreviewDlg dlg(texts_, vlc_);
    dlg.Streams() = MakePreviewStreams("10.77.1.1");
    dlg.show();
    QLabel* status = dlg.Status();
    QVERIFY(status->isVisible());
    QCOMPARE(status->text(), QString("正在连接摄像机..."));
    // Over the picture area, not beside it.
    QVERIFY(dlg.Control(kPicture)->geometry().contains(status->geometry()));

    vlc_.health.fault = StreamFault::Refused;
    QTRY_COMPARE_WITH_TIMEOUT(status->text(), QString("摄像机拒绝了视频流"), 1000);
    vlc_.health.fault = StreamFault::NoAnswer;
    QTRY_COMPARE_WITH_TIMEOUT(status->text(), QString("摄像机没有应答"), 1000);
    vlc_.health.fault = StreamFault::Oversized;
    QTRY_COMPARE_WITH_TIMEOUT(status->text(), QString("摄像机发送的图像无法使用"), 1000);

    // Pictures flow: the status goes.
    vlc_.health = PlaybackHealth{};
    for (int i = 0; i < 6 && !status->isHidden(); ++i) {
      vlc_.health.displayed += 10;
      QTest::qWait(200);
    }
    QVERIFY(status->isHidden());
    // They stop: the last picture is marked stale, with its age in seconds.
    QTRY_COMPARE_WITH_TIMEOUT(status->text(), QString("已 1 秒没有图像"), 2500);
    QVERIFY(status->isVisible());
    QTRY_COMPARE_WITH_TIMEOUT(status->text(), QString("已 2 秒没有图像"), 1500);
    vlc_.health.displayed += 1;
    QTRY_VERIFY_WITH_TIMEOUT(status->isHidden(), 1000);
  }

  // The arrows of the preview as the main window opens it: each click sends its step
  // once, the opposite word as the devices expect, from the main window's worker.
  void directionButtonsSendTheOppositeWordOncePerClick() {
    const QString ip = "10.77.1.3";
    FakePrompt prompt;
    auto* source = new FakeDeviceSource;
    CQuillonDlg main(texts_, prompt, std::unique_ptr<DeviceSource>(source));
    source->Put("02:5b:20:00:00:02", Row(17, ip.toStdWString(), nullptr, L"QZVN-123456-ABCDE"));
    QCOMPARE(main.HandleDeviceUpdate(DeviceUpdate::Added, "02:5b:20:00:00:02"), 0);
    const std::size_t before = Received(ip).size();
    struct Click {
      int id;
      const char* word;
    };
    static const Click buttons[] = {
        {kLeft, "right"}, {kRight, "left"}, {kUp, "down"}, {kDown, "up"}, {kCentre, "test"}};
    bool seen = false;
    WhenPreviewOpens(
        [&](CCameraPreviewDlg& dlg) {
          std::size_t sent = before;
          for (const Click& b : buttons) {
            auto* button = static_cast<QPushButton*>(dlg.Control(b.id));
            QTest::mousePress(button, Qt::LeftButton);
            QTest::mouseRelease(button, Qt::LeftButton);
            ++sent;
            QTRY_COMPARE_WITH_TIMEOUT(Received(ip).size(), sent, 5000);
          }
          QTest::qWait(200);  // no second one on release
        },
        &seen);
    QCOMPARE(main.OpenLivePreview(0), 0);
    QVERIFY(seen);
    const std::vector<Cmd> got = Received(ip);
    QCOMPARE(got.size(), before + 5);
    for (std::size_t i = 0; i < 5; ++i) {
      QCOMPARE(got[before + i].code, 301);
      QCOMPARE(got[before + i].content, PtzDoc(buttons[i].word));
    }
    QTRY_COMPARE_WITH_TIMEOUT(main.Log().Text().empty(), false, 2000);
  }

  // The loudspeaker sends the clip from the main window's worker, and the sound test
  // goes on the operation log and on record.
  void soundButtonSendsTheClipIn89PiecesOnRecord() {
    const QString ip = "10.77.1.4";
    const std::string mac = "02:5b:20:00:00:03";
    QTemporaryDir dir;
    ledger::Opened opened = ledger::Open(dir.filePath("ledger.sqlite").toStdString(), {"bench-7", "", 5000});
    QVERIFY(opened.ledger);
    FakePrompt prompt;
    auto* source = new FakeDeviceSource;
    CQuillonDlg main(texts_, prompt, std::unique_ptr<DeviceSource>(source));
    main.SetLedger(opened.ledger.get());
    source->Put(mac, Row(17, ip.toStdWString(), nullptr, L"QZVN-123456-ABCDE"));
    QCOMPARE(main.HandleDeviceUpdate(DeviceUpdate::Added, mac), 0);
    const std::size_t before = Received(ip).size();
    bool seen = false;
    WhenPreviewOpens(
        [&](CCameraPreviewDlg& dlg) {
          QTest::mouseClick(static_cast<QPushButton*>(dlg.Control(kSound)), Qt::LeftButton);
          QTRY_COMPARE_WITH_TIMEOUT(Received(ip).size(), before + 89, 10000);
        },
        &seen);
    QCOMPARE(main.OpenLivePreview(0), 0);
    QVERIFY(seen);
    const std::vector<Cmd> got = Received(ip);
    QCOMPARE(got.size(), before + 89);
    for (std::size_t i = before; i < got.size(); ++i) QCOMPARE(got[i].code, 20918);
    QVERIFY(got[before].content.contains("UklGR"));  // Base64 of "RIFF"
    QTRY_VERIFY_WITH_TIMEOUT(QString::fromStdWString(main.Log().Text())
                                 .contains(QString::fromStdString("sound " + mac + " " + ip.toStdString() + ": ok")),
                             5000);
    ledger::HistoryFilter f;
    f.mac = mac;
    const auto rows = opened.ledger->History(f).rows;
    QCOMPARE(rows.size(), std::size_t(1));
    QCOMPARE(rows[0].intent.operation, ops::Operation::Sound);
    QCOMPARE(rows[0].outcome.result, ledger::Result::Ok);
    main.SetLedger(nullptr);
  }

  // A camera that does not answer leaves the preview free: the click returns at once.
  void aSilentCameraDoesNotFreezeThePreview() {
    const QString ip = "10.77.1.2";
    QCOMPARE(SimControl("cmd-late-ms 1 60000"), std::string("ok"));
    QCOMPARE(SimControl("cmd-misbehave 1 late"), std::string("ok"));
    FakePrompt prompt;
    auto* source = new FakeDeviceSource;
    auto main = std::make_unique<CQuillonDlg>(texts_, prompt, std::unique_ptr<DeviceSource>(source));
    source->Put("02:5b:20:00:00:01", Row(17, ip.toStdWString(), nullptr, L"QZVN-123456-ABCDE"));
    QCOMPARE(main->HandleDeviceUpdate(DeviceUpdate::Added, "02:5b:20:00:00:01"), 0);
    const std::size_t before = Received(ip).size();
    bool seen = false;
    qint64 longest = 0;
    WhenPreviewOpens(
        [&](CCameraPreviewDlg& dlg) {
          for (int id : {kLeft, kSound, kUp}) {
            QElapsedTimer t;
            t.start();
            QTest::mouseClick(static_cast<QPushButton*>(dlg.Control(id)), Qt::LeftButton);
            longest = std::max(longest, t.elapsed());
          }
          QTRY_COMPARE_WITH_TIMEOUT(Received(ip).size(), before + 1, 5000);  // the first, still unanswered
        },
        &seen);
    QCOMPARE(main->OpenLivePreview(0), 0);
    QVERIFY(seen);
    QVERIFY2(longest < 100, qPrintable(QString::number(longest)));
    QElapsedTimer closing;
    closing.start();
    main.reset();  // gives up the unanswered step and drops the rest
    QVERIFY2(closing.elapsed() < 1000, qPrintable(QString::number(closing.elapsed())));
    QCOMPARE(Received(ip).size(), before + 1);
    QCOMPARE(SimControl("cmd-misbehave 1 none"), std::string("ok"));
  }

 private:
  QTemporaryDir langDir_;
  LanguageTable texts_;
  FakeVlc vlc_;
};

QTEST_MAIN(PreviewDialogTest)
#include "preview_dialog_test.moc"
