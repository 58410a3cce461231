// The main window and its ledger, against the simulated fleet that tools/netns-run
// starts in a private network namespace: changes clicked through the widgets go on
// record with the window's --ledger and --station; a ledger that cannot be opened
// keeps every change from the devices; an end that cannot be written is told; the
// title says when only the local spool records, and stays quiet while a reachable
// server connects. Full disks are tmpfs mounts in a mount namespace of the test's own.
#include <QApplication>
#include <QElapsedTimer>
#include <QProcess>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "app/main_window_template.h"
#include "app/quillon_dlg.h"
#include "app/window_options.h"
#include "core/text_ids.h"
#include "devicelist/device_columns.h"
#include "fake_device_source.h"
#include "lang_dir.h"
#include "ledger/ledger.h"
#include "platform/fake_prompt.h"
#include "sim_control.h"
#include "tests/ctl/own_xdg.h"
#include "tests/devicelist/pool_files.h"
#include "tests/ledger/ledger_support.h"
#include "tests/ledger/private_mounts.h"

namespace fs = std::filesystem;

namespace {

// Device i of the fleet answers on 10.77.1.(i+1) with this MAC key.
std::wstring DeviceIp(int i) { return L"10.77.1." + std::to_wstring(i + 1); }
std::string DeviceAddress(int i) { return "10.77.1." + std::to_string(i + 1); }
std::string DeviceMac(int i) { return "02:5b:20:00:00:0" + std::to_string(i); }
int Received(int device) { return std::stoi(SimControl("cmd-received " + std::to_string(device)).substr(3)); }

struct Window {
  explicit Window(const LanguageTable& t)
      : texts(t), source(new FakeDeviceSource), dlg(texts, prompt, std::unique_ptr<DeviceSource>(source)) {}
  LanguageTable texts;
  FakePrompt prompt;
  FakeDeviceSource* source;  // owned by the window
  CQuillonDlg dlg;

  // One row for each device, in this order, by its own MAC key.
  void AddRows(std::initializer_list<int> devices) {
    for (int i : devices) {
      source->Put(DeviceMac(i), Row(17, DeviceIp(i), nullptr));
      QCOMPARE(dlg.HandleDeviceUpdate(DeviceUpdate::Added, DeviceMac(i)), 0);
    }
  }
  CLineColorListCtrl& List() { return dlg.DeviceList(); }
  void Select(std::initializer_list<int> rows) {
    for (int r : rows) List().SetRowSelected(r, true);
  }
  void Focus(int row) {
    List().selectionModel()->setCurrentIndex(List().model()->index(row, 0), QItemSelectionModel::NoUpdate);
  }
  void Click(int control) { QTest::mouseClick(static_cast<QPushButton*>(dlg.Control(control)), Qt::LeftButton); }
  bool Settled(int ms = 30000) {
    QElapsedTimer timer;
    timer.start();
    while (dlg.DeviceWorkPending() && timer.elapsed() < ms) QTest::qWait(5);
    return !dlg.DeviceWorkPending();
  }
  std::vector<std::wstring> Warnings() {
    std::vector<std::wstring> out;
    for (const auto& c : prompt.Calls())
      if (c.kind == FakePrompt::Kind::Warn) out.push_back(c.text);
    return out;
  }
};

std::vector<ledger::Entry> History(ledger::Ledger& ledger, int device) {
  ledger::HistoryFilter f;
  f.mac = DeviceMac(device);
  return ledger.History(f).rows;
}

std::wstring Substituted(const LanguageTable& texts, int id, const std::wstring& value) {
  std::wstring text = texts.String(id);
  text.replace(text.find(L"%s"), 2, value);
  return text;
}

QString Caption() { return QString::fromWCharArray(main_window::kCaption); }

// sorbeck's command line, as WindowOptions reads it.
WindowOptions Options(std::vector<std::string> args) {
  args.insert(args.begin(), "sorbeck");
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  WindowOptions options;
  const int status = ParseWindowOptions(static_cast<int>(argv.size()), argv.data(), &options);
  if (status != -1) qWarning("ParseWindowOptions gave %d", status);
  return options;
}

// SHA-256 by coreutils: not the ledger's own code.
std::string Sha256sum(const QString& path) {
  QProcess p;
  p.start(QStringLiteral("sha256sum"), {path});
  p.waitForFinished(10000);
  return QString::fromUtf8(p.readAllStandardOutput()).section(QLatin1Char(' '), 0, 0).toStdString();
}

}  // namespace

class LedgerWindowTest : public QObject {
  Q_OBJECT

 private slots:
  void initTestCase() {
    QVERIFY2(InPrivateNetworkNamespace(), "run this only through tools/netns-run");
    QVERIFY(std::stoi(SimControl("count").substr(3)) >= 4);
    langDir_ = std::make_unique<LangDir>();
    english_.Load(L"0409");
    QVERIFY(!english_.Path().empty());
    LoadShippedChinese(chineseDir_, chinese_);
  }

  void cleanup() {
    SimControl("cmd-misbehave all none");
    SimControl("cmd-late-ms all 15000");
  }

  // Reboot on two rows and a UID on one, clicked: each on record with the device's
  // MAC, address and firmware, the UID file's name and digest, and the station the
  // window was started with.
  void clickedChangesGoOnRecord() {
    QTemporaryDir pool;
    fs::create_directory(pool.filePath("Encrypts").toStdString());
    fs::create_directory(pool.filePath("UsedEncrypts").toStdString());
    const QString uidFile = pool.filePath("Encrypts/QZVN0007.uid");
    std::ofstream(uidFile.toStdString(), std::ios::binary) << "QZVN-uid-of-device-2";
    SettlePoolFile(uidFile.toStdString());
    const std::string sha = Sha256sum(uidFile);
    QCOMPARE(sha.size(), std::size_t(64));
    const WindowOptions options = Options({"--uid-pool", pool.path().toStdString(), "--station=line-7"});
    Window w(english_);
    const std::unique_ptr<ledger::Ledger> ledger = OpenWindowLedger(options, w.texts, w.prompt);
    QVERIFY(w.prompt.Calls().empty());
    // The PC's one ledger, whichever pool the window takes its UIDs from.
    QCOMPARE(ledger->Describe(), OwnDataFolder() + "/ledger.sqlite");
    QVERIFY(!fs::exists(pool.filePath("ledger.sqlite").toStdString()));
    w.dlg.SetUidPoolBase(options.uidPool);
    w.dlg.SetLedger(ledger.get());
    w.AddRows({1, 2});
    const int heard1 = Received(1), heard2 = Received(2);

    w.Select({0, 1});
    w.Click(main_window::kReboot);
    QVERIFY(w.Settled());
    w.Focus(1);
    w.prompt.QueueAnswer(true);
    w.Click(main_window::kSetUid);
    QVERIFY(w.Settled());
    QCOMPARE(Received(1), heard1 + 1);
    QCOMPARE(Received(2), heard2 + 2);
    QVERIFY(w.Warnings().empty());

    const auto one = History(*ledger, 1);
    QCOMPARE(one.size(), std::size_t(1));
    QCOMPARE(one[0].intent.operation, ops::Operation::Reboot);
    QCOMPARE(one[0].intent.address, DeviceAddress(1));
    QCOMPARE(one[0].intent.firmwareBefore, std::string("V1.2.3"));
    QCOMPARE(one[0].station, std::string("line-7"));
    QCOMPARE(one[0].outcome.result, ledger::Result::Ok);
    const auto two = History(*ledger, 2);
    QCOMPARE(two.size(), std::size_t(2));
    QCOMPARE(two[0].intent.operation, ops::Operation::SetUid);  // newest first
    QCOMPARE(two[0].intent.mac, DeviceMac(2));
    QCOMPARE(two[0].intent.address, DeviceAddress(2));
    QCOMPARE(two[0].intent.uidFile, std::string("QZVN0007.uid"));
    QCOMPARE(two[0].intent.uidSha256, sha);
    QCOMPARE(two[0].station, std::string("line-7"));
    QCOMPARE(two[0].outcome.result, ledger::Result::Ok);
    QCOMPARE(two[1].intent.operation, ops::Operation::Reboot);
  }

  // A ledger that cannot be opened (here a FIFO) is said at start, named in the title,
  // and keeps every change from the devices, each click saying why.
  void aLedgerThatCannotBeOpenedRefusesChanges_data() {
    QTest::addColumn<bool>("chinese");
    QTest::newRow("English") << false;
    QTest::newRow("Chinese") << true;
  }
  void aLedgerThatCannotBeOpenedRefusesChanges() {
    QFETCH(bool, chinese);
    QTemporaryDir dir;
    const std::string fifo = dir.filePath("ledger.sqlite").toStdString();
    QCOMPARE(mkfifo(fifo.c_str(), 0600), 0);
    Window w(chinese ? chinese_ : english_);
    const std::unique_ptr<ledger::Ledger> ledger = OpenWindowLedger(Options({"--ledger", fifo}), w.texts, w.prompt);
    QVERIFY(ledger);
    const ledger::State state = ledger->CurrentState();
    QCOMPARE(state.mode, ledger::State::Mode::Unavailable);
    QCOMPARE(w.Warnings(),
             std::vector<std::wstring>{Substituted(w.texts, text_ids::kLedgerCannotOpen,
                                                   QString::fromStdString(state.problem).toStdWString())});
    QVERIFY(state.problem.find(fifo) != std::string::npos);
    w.prompt.Clear();
    w.dlg.SetLedger(ledger.get());
    QCOMPARE(w.dlg.windowTitle(),
             Caption() + QStringLiteral(" — ") + QString::fromStdWString(w.texts.String(text_ids::kLedgerRefusing)));

    w.AddRows({3});
    const int heard = Received(3);
    w.Select({0});
    w.Click(main_window::kReboot);
    QVERIFY(w.Settled());
    QCOMPARE(Received(3), heard);
    QCOMPARE(w.Warnings(),
             std::vector<std::wstring>{Substituted(w.texts, text_ids::kLedgerNotRecorded,
                                                   QString::fromStdString(state.problem).toStdWString())});
    QVERIFY(w.dlg.Log().Text().find(L"not sent, not on record") != std::wstring::npos);
  }

  // The disk fills while a device answers: the change was made, and the window says
  // its end is not on record; the ledger shows it as an unknown outcome.
  void anEndThatCannotBeRecordedIsTold() {
    QVERIFY2(private_mounts::Entered(), private_mounts::Enter().c_str());
    QTemporaryDir dir;
    const private_mounts::Tmpfs disk(dir.filePath("disk").toStdString(), "1m");
    QCOMPARE(disk.Error(), std::string());
    Window w(english_);
    const std::string path = disk.Where() + "/ledger.sqlite";
    const std::unique_ptr<ledger::Ledger> ledger =
        OpenWindowLedger(Options({"--ledger", path, "--station", "line-8"}), w.texts, w.prompt);
    QVERIFY(w.prompt.Calls().empty());
    w.dlg.SetLedger(ledger.get());
    QCOMPARE(SimControl("cmd-late-ms 0 800"), std::string("ok"));
    QCOMPARE(SimControl("cmd-misbehave 0 late"), std::string("ok"));
    w.AddRows({0});
    const int heard = Received(0);
    w.Select({0});
    w.Click(main_window::kReboot);
    QTRY_COMPARE_WITH_TIMEOUT(Received(0), heard + 1, 5000);
    QVERIFY(private_mounts::FillUp(disk.Where() + "/filler"));
    QVERIFY(w.Settled());
    const auto warnings = w.Warnings();
    QCOMPARE(warnings.size(), std::size_t(1));
    const std::wstring expected = w.texts.String(text_ids::kLedgerOutcomeNotRecorded);
    QVERIFY(warnings[0].rfind(expected.substr(0, expected.find(L"%s")), 0) == 0);
    QVERIFY2(warnings[0].find(L"full") != std::wstring::npos, qPrintable(QString::fromStdWString(warnings[0])));
    fs::remove(disk.Where() + "/filler");
    const auto rows = History(*ledger, 0);
    QCOMPARE(rows.size(), std::size_t(1));
    QCOMPARE(rows[0].outcome.result, ledger::Result::Unknown);
  }

  // A server out of reach: the title says the station records locally only, and how
  // many records wait, in the window's language.
  void titleSaysWhenRecordingLocallyOnly_data() {
    QTest::addColumn<bool>("chinese");
    QTest::addColumn<QString>("note");  // with two records waiting
    QTest::newRow("English") << false
                             << QStringLiteral("recording locally only, 2 waiting for the server; UIDs wait for it");
    QTest::newRow("Chinese") << true << QStringLiteral("仅本地记录，2 条等待上传到服务器；UID 等待服务器");
  }
  void titleSaysWhenRecordingLocallyOnly() {
    QFETCH(bool, chinese);
    QFETCH(QString, note);
    QTemporaryDir pool;
    const std::string uri = "postgresql:///ledger?host=" + pool.filePath("no-server").toStdString();
    Window w(chinese ? chinese_ : english_);
    // A PC of its own for each language, so that each spool holds its own two records.
    const std::string data = OwnXdgFolder() + "/data";
    setenv("XDG_DATA_HOME", pool.path().toUtf8().constData(), 1);
    const std::unique_ptr<ledger::Ledger> ledger =
        OpenWindowLedger(Options({"--ledger", uri, "--uid-pool", pool.path().toStdString()}), w.texts, w.prompt);
    setenv("XDG_DATA_HOME", data.c_str(), 1);
    QVERIFY(w.prompt.Calls().empty());
    w.dlg.SetLedger(ledger.get());
    w.AddRows({1});
    w.Select({0});
    w.Click(main_window::kReboot);
    QVERIFY(w.Settled());
    QVERIFY(w.Warnings().empty());  // recorded, locally
    QTRY_COMPARE_WITH_TIMEOUT(w.dlg.windowTitle(), Caption() + QStringLiteral(" — ") + note, 5000);
  }

  // A UID file whose UID went to another device (a restored copy under a new name),
  // clicked: refused before it is sent, named, and set aside, never offered again; a
  // row whose device reports a UID labelled for another device gets none; with the
  // server out of reach nothing is sent, and the file stays.
  void aUidTheLedgerHasForAnotherDeviceIsNotSent() {
    QTemporaryDir pool;
    fs::create_directory(pool.filePath("Encrypts").toStdString());
    fs::create_directory(pool.filePath("UsedEncrypts").toStdString());
    const std::string copy = pool.filePath("Encrypts/QZVN0009.uid").toStdString();
    std::ofstream(copy, std::ios::binary) << "QZVN-uid-given-before";
    SettlePoolFile(copy);
    Window w(english_);
    const std::unique_ptr<ledger::Ledger> ledger = OpenWindowLedger(
        Options({"--uid-pool", pool.path().toStdString(), "--ledger", pool.filePath("pc.sqlite").toStdString()}),
        w.texts, w.prompt);
    auto record = [&](ops::Operation op, int device, const std::string& text) {
      ledger::Intent intent;
      intent.operation = op;
      intent.mac = DeviceMac(device);
      (op == ops::Operation::SetUid ? intent.uidSha256 : intent.uid) = text;
      intent.uidFile = op == ops::Operation::SetUid ? "QZVN0001.uid" : "";
      const ledger::Written written = ledger->RecordIntent(intent);
      QVERIFY(ledger->RecordOutcome(written.id, {ledger::Result::Ok, "", ""}).ok());
    };
    record(ops::Operation::SetUid, 0, ledger::Sha256Hex("QZVN-uid-given-before"));
    w.dlg.SetUidPoolBase(pool.path().toStdString());
    w.dlg.SetLedger(ledger.get());
    w.AddRows({1});
    const int heard = Received(1);
    w.Select({0});
    w.Focus(0);
    w.prompt.QueueAnswer(true);
    w.Click(main_window::kSetUid);
    QVERIFY(w.Settled());
    QCOMPARE(Received(1), heard);
    QCOMPARE(w.Warnings(), std::vector<std::wstring>{Substituted(w.texts, text_ids::kUidSetAside, L"QZVN0009.uid")});
    QVERIFY(fs::exists(pool.filePath("DuplicateEncrypts/QZVN0009.uid").toStdString()));
    QVERIFY(!fs::exists(copy));

    record(ops::Operation::Label, 0, "UID-0000000001");  // what the fake rows report
    std::ofstream(copy, std::ios::binary) << "QZVN-fresh-uid";
    SettlePoolFile(copy);
    w.prompt.Clear();
    w.Click(main_window::kSetUid);
    QVERIFY(w.Settled());
    QCOMPARE(Received(1), heard);
    const auto refused = w.Warnings();
    QCOMPARE(refused.size(), std::size_t(1));
    const std::wstring expected = w.texts.String(text_ids::kUidReportedElsewhere);
    QVERIFY(refused[0].rfind(expected.substr(0, expected.find(L"%s")), 0) == 0);
    QVERIFY(refused[0].find(L"UID-0000000001") != std::wstring::npos);
    QVERIFY(fs::exists(copy));

    const std::string uri = "postgresql:///ledger?host=" + pool.filePath("no-server").toStdString();
    Window away(english_);
    const std::unique_ptr<ledger::Ledger> local =
        OpenWindowLedger(Options({"--ledger", uri, "--uid-pool", pool.path().toStdString()}), away.texts, away.prompt);
    away.dlg.SetUidPoolBase(pool.path().toStdString());
    away.dlg.SetLedger(local.get());
    away.AddRows({2});
    QTRY_VERIFY_WITH_TIMEOUT(local->CurrentState().mode == ledger::State::Mode::LocalOnly, 5000);
    const int heard2 = Received(2);
    away.Select({0});
    away.Focus(0);
    away.Click(main_window::kSetUid);
    QVERIFY(away.Settled());
    QCOMPARE(Received(2), heard2);
    const auto held = away.Warnings();
    QCOMPARE(held.size(), std::size_t(1));
    const std::wstring notChecked = away.texts.String(text_ids::kUidNotChecked);
    QVERIFY(held[0].rfind(notChecked.substr(0, notChecked.find(L"%s")), 0) == 0);
    QVERIFY(fs::exists(copy));
  }

  // A reachable server: the title never says the station records locally only, not
  // even in the moment before the first upload.
  void titleStaysQuietWhileAReachableServerConnects() {
    if (ledger_test::ServerHost().empty()) QSKIP("no test server (SORBECK_TEST_PG_HOST): run through ctest");
    ledger_test::ServerDatabase database(ledger_test::ServerHost());
    QTemporaryDir pool;
    Window w(english_);
    const std::unique_ptr<ledger::Ledger> ledger = OpenWindowLedger(
        Options({"--ledger", database.uri(), "--uid-pool", pool.path().toStdString()}), w.texts, w.prompt);
    w.dlg.SetLedger(ledger.get());
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < 2500) {
      QCOMPARE(w.dlg.windowTitle(), Caption());
      QTest::qWait(10);
    }
    QCOMPARE(ledger->CurrentState().mode, ledger::State::Mode::Server);
  }

 private:
  std::unique_ptr<LangDir> langDir_;
  LanguageTable english_;
  QTemporaryDir chineseDir_;
  LanguageTable chinese_;
};

// The mount namespace is made before the toolkit starts its threads.
int main(int argc, char** argv) {
  private_mounts::Enter();
  QApplication app(argc, argv);
  LedgerWindowTest test;
  return QTest::qExec(&test, argc, argv);
}

#include "ledger_window_test.moc"
