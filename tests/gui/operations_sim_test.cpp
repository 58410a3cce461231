// The main window's device operations against the simulated fleet that tools/netns-run
// starts in a private network namespace. Every check of what a device got reads the
// simulator's record files (--record-dir): the commands as they arrived on the wire.
#include <QApplication>
#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QMouseEvent>
#include <QPushButton>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTimer>
#include <QTest>
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <set>

#include "app/main_window_template.h"
#include "app/quillon_dlg.h"
#include "core/text_ids.h"
#include "command/exchange.h"
#include "fake_device_source.h"
#include "lang_dir.h"
#include "platform/base64.h"
#include "platform/fake_prompt.h"
#include "platform/resources.h"
#include "sim_control.h"
#include "sim_records.h"
#include "tests/devicelist/pool_files.h"
#include "tests/operations/test_ledgers.h"

namespace fs = std::filesystem;

namespace {

// Device i of the fleet answers on 10.77.1.(i+1). Nothing listens on port 80 of the
// PC's own address in the namespace, so a connection there is refused at once.
std::wstring DeviceIp(int i) { return L"10.77.1." + std::to_wstring(i + 1); }
const std::wstring kUnreachable = L"10.77.0.1";
// The smallest fleet the tests accept. Device numbers used outside the two 20-device batch tests
// run from 0 to 9, so ten devices cover them; initTestCase stops the run when the simulator
// reports fewer.
constexpr int kFleet = 10;

// A window over a fake table whose rows name the devices of the fleet.
struct Window {
  // Members are initialised in declaration order, so the texts, the prompt and the source exist
  // before the window takes them. Destruction runs the other way round: the window goes first,
  // while the prompt it was given is still alive. Keep `dlg` last.
  explicit Window(const LanguageTable& t)
      : texts(t), source(new FakeDeviceSource), dlg(texts, prompt, std::unique_ptr<DeviceSource>(source)) {}
  LanguageTable texts;
  FakePrompt prompt;
  FakeDeviceSource* source;  // owned by the window
  CQuillonDlg dlg;

  // A single row for `ip`, selected and focused: the target of one-device operations.
  void OneFocusedRow(const std::wstring& ip) {
    AddRows({ip});
    Select({0});
    Focus(0);
  }

  // One row per address, in this order.
  void AddRows(const std::vector<std::wstring>& ips) {
    for (const std::wstring& ip : ips) {
      // The key is made from the current row count, so rows added in one or several calls get
      // different ones: the first ends in :10, the second in :11, the twentieth in :29. The suffix
      // keeps two digits up to 90 rows.
      const std::string key = "02:5b:20:00:09:" + std::to_string(10 + List().GetItemCount());
      // The row has to be in the source before the update is announced, because the update carries
      // nothing but the key.
      source->Put(key, Row(17, ip, nullptr));
      QCOMPARE(dlg.HandleDeviceUpdate(DeviceUpdate::Added, key), 0);
    }
  }
  CLineColorListCtrl& List() { return dlg.DeviceList(); }
  void Select(std::initializer_list<int> rows) {
    // This passes true for the listed rows and deselects nothing, so a second call adds to the
    // selection instead of replacing it.
    for (int r : rows) List().SetRowSelected(r, true);
  }
  // Keyboard focus on a row (or none with -1) without changing the selection.
  void Focus(int row) {
    // NoUpdate moves the current index and leaves the selection alone. That lets a test set
    // "selected" and "focused" apart, which matters because the batch operations go by the
    // selection while Wi-Fi, speaker and UID address the focused row. An invalid index takes the
    // focus away.
    List().selectionModel()->setCurrentIndex(row < 0 ? QModelIndex() : List().model()->index(row, 0),
                                             QItemSelectionModel::NoUpdate);
  }
  QString SdText() { return static_cast<QLabel*>(dlg.Control(main_window::kSdInfo))->text(); }
  void ClickRow(int row) {
    // The click goes to the viewport because an item view receives its mouse events there, and
    // visualItemRect gives its rectangle in viewport coordinates.
    QTest::mouseClick(List().viewport(), Qt::LeftButton, {},
                      List().visualItemRect(List().item(row, device_column::kMac)).center());
  }
  void ClickEmptySpace() {
    // Five pixels in from the bottom left corner of the viewport. This is empty space as long as
    // the rows do not reach down that far, so it suits tests with a short list.
    QTest::mouseClick(List().viewport(), Qt::LeftButton, {}, QPoint(5, List().viewport()->height() - 5));
  }
  std::vector<std::pair<QString, QString>> Networks() {
    // Pairs of network name and signal strength as the list shows them, top to bottom, for example
    // {"line-2", "-71"}.
    std::vector<std::pair<QString, QString>> rows;
    for (int r = 0; r < dlg.WifiList().GetItemCount(); ++r)
      rows.emplace_back(dlg.WifiList().GetItemText(r, 0), dlg.WifiList().GetItemText(r, 1));
    return rows;
  }
  std::vector<FakePrompt::Call> Calls(FakePrompt::Kind kind) {
    // Filters by kind and keeps the order of the calls, so .at(1) of the questions is the second
    // one asked and .back() of the warnings is the latest.
    std::vector<FakePrompt::Call> out;
    for (const auto& c : prompt.Calls())
      if (c.kind == kind) out.push_back(c);
    return out;
  }
};

// The window talks to devices on workers: done once nothing is left to run or show.
bool Settled(CQuillonDlg& dlg, int ms = 60000) {
  // qWait runs the event loop between two looks, so answers queued by the workers reach the window
  // while the test waits. The result comes from asking the window once more rather than from the
  // timer: false means that work was still open after `ms`.
  QElapsedTimer timer;
  timer.start();
  while (dlg.DeviceWorkPending() && timer.elapsed() < ms) QTest::qWait(5);
  return !dlg.DeviceWorkPending();
}

// The status a read reports once its answer is shown (0, or -1 for a failure).
int ShownStatus(CQuillonDlg& dlg, int (CQuillonDlg::*read)(int), void (CQuillonDlg::*shown)(int), int row) {
  // The spy is connected before the read starts. wait() counts signals that arrive after it is
  // entered, so it relies on the read reporting later through the event loop. If nothing is
  // reported within 30 seconds the result is -99, which cannot be mistaken for the statuses 0 and
  // -1.
  QSignalSpy spy(&dlg, shown);
  (dlg.*read)(row);
  if (!spy.wait(30000)) return -99;
  return spy.takeFirst().at(0).toInt();
}

// Lets one data-driven test body cover several operations. The Q_DECLARE_METATYPE further down is
// what allows an Op to be a test data column.
enum class Op { Reboot, Restore, SyncTime, Wifi, Speaker, Uid };

// Calls the window's handlers directly, without a button click, so it does not depend on a button
// being visible or enabled. The work itself goes on in workers, so callers follow this with
// Settled before they check anything.
void Run(CQuillonDlg& dlg, Op op) {
  switch (op) {
    case Op::Reboot: dlg.OnReboot(); break;
    case Op::Restore: dlg.OnSimpleRestore(); break;
    case Op::SyncTime: dlg.OnSyncTime(); break;
    case Op::Wifi: dlg.OnRefreshWifi(); break;
    case Op::Speaker: dlg.OnSpeakerTest(); break;
    case Op::Uid: dlg.SetUidFromPool(); break;
  }
}

QByteArray RandomBytes(std::size_t n) {
  // The generator has a fixed seed and is static, so a full run gives the same bytes each time
  // while successive calls go on in the sequence and give different ones. uidFilesNotGivenOut
  // relies on that to tell the new file from the earlier one.
  static std::mt19937 gen(20916);
  QByteArray b(static_cast<int>(n), '\0');
  for (char& c : b) c = static_cast<char>(gen() & 0xff);
  return b;
}

// A UID pool: "Encrypts" and, unless told otherwise, an empty "UsedEncrypts".
struct Pool {
  explicit Pool(bool withUsed = true) {
    // `dir` is initialised before the constructor body runs, although it is declared at the end of
    // the struct, so the path is valid here.
    fs::create_directory(Encrypts());
    // Without this folder a file has no place to be moved to; uidFilesNotGivenOut uses that as one
    // of its failures.
    if (withUsed) fs::create_directory(Used());
  }
  std::string Base() const { return dir.path().toStdString(); }
  fs::path Encrypts() const { return fs::path(Base()) / "Encrypts"; }
  fs::path Used() const { return fs::path(Base()) / "UsedEncrypts"; }
  static void Write(const fs::path& p, const QByteArray& bytes) {
    // The stream is a temporary and closes at the end of this statement, so the bytes are in the
    // file before SettlePoolFile handles it. A file written without that second step counts as
    // still being copied in and is passed over, which is what the QZVN-g-copying.uid entry further
    // down shows.
    std::ofstream(p, std::ios::binary).write(bytes.constData(), bytes.size());
    SettlePoolFile(p);
  }
  static QByteArray Read(const fs::path& p) {
    QFile f(QString::fromStdString(p.string()));
    // The marker keeps a file that cannot be opened apart from an empty one, and it shows up
    // readably in the output of a failed comparison.
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<missing>");
  }
  static std::set<std::string> Names(const fs::path& folder) {
    // A set, because directory iteration has no fixed order. Folders are listed along with files.
    // A missing folder gives an empty set, so "nothing was moved" can be checked even where
    // UsedEncrypts was not created.
    std::set<std::string> names;
    if (fs::is_directory(folder))
      for (const auto& e : fs::directory_iterator(folder)) names.insert(e.path().filename().string());
    return names;
  }
  // Deleted with its contents when the Pool goes. The tests declare their Pool before their
  // Window, so the window is gone before the folder is.
  QTemporaryDir dir;
};

// The question expected before a UID is given out, spelled out here instead of taken from the
// language table, so a change in the wording or in the CRLF between its two lines makes the
// comparisons fail.
std::wstring Ask(const std::string& serial) {
  return L"当前序列号：" + QString::fromStdString(serial).toStdWString() + L"\r\n是否使用？";
}

}  // namespace

Q_DECLARE_METATYPE(Op)

class OperationsSimTest : public QObject {
  Q_OBJECT

 private slots:
  // A failure in here makes Qt Test skip the test functions. The namespace check comes first, so
  // nothing is deleted and no simulator is contacted outside the private network.
  void initTestCase() {
    QVERIFY2(InPrivateNetworkNamespace(), "run this only through tools/netns-run");
    const char* dir = std::getenv("SORBECK_SIM_RECORDS");
    // Covers both a variable that is not set and one that is set but empty.
    QVERIFY2(dir && *dir, "SORBECK_SIM_RECORDS names the simulator's --record-dir");
    // Records of earlier runs go; the simulator reopens its files for every line.
    for (const auto& e : fs::directory_iterator(dir))
      if (e.path().extension() == ".jsonl") fs::remove(e.path());
    // The reply is a three-character lead and then the number: from "ok 20", substr(3) leaves
    // "20", which gives a fleet of 20.
    fleet_ = std::stoi(SimControl("count").substr(3));
    records_ = std::make_unique<Records>(QString::fromUtf8(dir), fleet_);
    QVERIFY(fleet_ >= kFleet);
    // The Chinese texts, from a copy of the shipped file.
    LoadShippedChinese(langDir_, texts_);
  }

  // Runs before each test function and each data row. Since() and TotalSince() count from the
  // latest mark, so commands recorded for earlier tests do not show up in this one's counts. Tests
  // with a second phase set another mark half way.
  void init() { records_->Mark(); }

  // Whatever a test changed on the devices and in the exchange goes back.
  void cleanup() {
    // Qt Test calls cleanup after a failed test too, so a misbehaving device does not spoil the
    // next test. The delay of cmd-late-ms is not reset here, so a test that switches devices to
    // "late" has to set its own delay first.
    SimControl("cmd-misbehave all none");
    SimControl("cmd-sd all 2097152 1048576");
    // Clear comes before add, which leaves exactly one network on each device whatever a test had
    // put there.
    SimControl("cmd-wifi all clear");
    SimControl("cmd-wifi all add -48 factory-ap");
    // The settings are shared by the whole process. Shortened timeouts would otherwise carry over
    // into the following tests.
    CurrentExchangeSettings() = ExchangeSettings{};
  }

  void deviceEndpoint_data() {
    QTest::addColumn<QString>("ip");
    QTest::addColumn<QString>("endpoint");
    // clang-format off
    QTest::newRow("address") << "192.168.1.20" << "http://192.168.1.20:80/Service";
    QTest::newRow("empty") << "" << "http://:80/Service";
    QTest::newRow("port slipped in") << "10.77.1.4:81/x?" << "http://:80/Service";
    QTest::newRow("path slipped in") << "10.77.1.4/Other#" << "http://:80/Service";
    QTest::newRow("name") << "localhost" << "http://:80/Service";
    // clang-format on
  }
  void deviceEndpoint() {
    QFETCH(QString, ip);
    QFETCH(QString, endpoint);
    Window w(texts_);
    w.AddRows({ip.toStdWString()});
    char buf[256];
    // The buffer is filled with a visible character first, so a terminator found later must have
    // been written by the call. The check on buf[255] then shows that the call writes as far as
    // the last of the 256 bytes: callers have to provide all of them.
    std::memset(buf, 'z', sizeof buf);
    QCOMPARE(w.dlg.GetDeviceEndpoint(0, buf), 0);
    QCOMPARE(QString::fromUtf8(buf), endpoint);
    QCOMPARE(buf[255], '\0');
    // The two odd calls differ: a null buffer is an error with -1, while a row that does not exist
    // still returns 0 and gives the endpoint without a host.
    QCOMPARE(w.dlg.GetDeviceEndpoint(0, nullptr), -1);
    QCOMPARE(w.dlg.GetDeviceEndpoint(5, buf), 0);  // no such row
    QCOMPARE(QString::fromUtf8(buf), QStringLiteral("http://:80/Service"));
  }

  // A batch over silent devices runs on a worker: the window keeps answering all
  // along, its change buttons are off until the batch ends, and every device gets its
  // request in row order. (Run with a fleet of 20: tests/gui/CMakeLists.txt.)
  void batchOverSilentDevicesNeverFreezesTheWindow() {
    if (fleet_ < 20) QSKIP("needs a fleet of 20 devices");
    // The simulator holds its answers back for 60 seconds, so each device runs into this timeout.
    // Twenty devices in turn take about 20 seconds, well inside the 60 that Settled allows; with
    // the 10 seconds of the default setting they would take 200.
    CurrentExchangeSettings().receiveTimeoutSeconds = 1;
    QCOMPARE(SimControl("cmd-late-ms all 60000"), std::string("ok"));
    QCOMPARE(SimControl("cmd-misbehave all late"), std::string("ok"));
    Window w(texts_);
    w.dlg.show();
    std::vector<std::wstring> ips;
    for (int i = 19; i >= 0; --i) ips.push_back(DeviceIp(i));  // rows against address order
    w.AddRows(ips);
    for (int r = 0; r < 20; ++r) w.List().SetRowSelected(r, true);

    // Measures how long the window's event loop stands still. The timer should fire every 10 ms,
    // and restart() returns the time since the last tick and starts over, so a blocked main thread
    // shows up as one long gap. The clock is started before the ticker, so the first gap counts as
    // well.
    QElapsedTimer sinceTick;
    qint64 longestGap = 0;
    QTimer ticker;
    ticker.setInterval(10);
    QObject::connect(&ticker, &QTimer::timeout, [&] { longestGap = std::max(longestGap, sinceTick.restart()); });
    sinceTick.start();
    ticker.start();
    QElapsedTimer batch;
    batch.start();
    auto* reboot = static_cast<QPushButton*>(w.dlg.Control(main_window::kReboot));
    // A real click on the button, so the handler has run by the time mouseClick returns. The next
    // two checks come before the event loop turns again and show that the buttons go off at once,
    // not when the worker gets going.
    QTest::mouseClick(reboot, Qt::LeftButton);
    QVERIFY(!reboot->isEnabled());
    QVERIFY(!w.dlg.Control(main_window::kSetUid)->isEnabled());
    QVERIFY(Settled(w.dlg));
    ticker.stop();
    qInfo("20 silent devices: batch %lld ms, longest pause of the window %lld ms",
          static_cast<long long>(batch.elapsed()), static_cast<long long>(longestGap));
    QVERIFY2(longestGap < 100, qPrintable(QString::number(longestGap)));
    QVERIFY(reboot->isEnabled());
    // The records of all devices share one rising sequence number. Walking the devices in row
    // order, 19 down to 0, each number has to be higher than the one before it.
    qint64 lastSeq = 0;
    for (int device = 19; device >= 0; --device) {
      const std::vector<Cmd> got = records_->Since(device);
      QCOMPARE(got.size(), std::size_t(1));
      QCOMPARE(got[0].code, 501);
      QVERIFY2(got[0].seq > lastSeq, "rows are served in list order");
      lastSeq = got[0].seq;
    }
    // Every device's outcome is on record, in row order.
    const QStringList lines =
        QString::fromStdWString(w.dlg.Log().Text()).split(QStringLiteral("\r\n"), Qt::SkipEmptyParts);
    // Every line of the log ends in CRLF, so the split leaves an empty part at the end, which
    // SkipEmptyParts drops. What remains is one line per device.
    QCOMPARE(lines.size(), 20);
    for (int r = 0; r < 20; ++r)
      QVERIFY2(lines[r].contains(QString::fromStdWString(L"reboot ") + w.List().GetItemText(r, device_column::kMac) +
                                 " " + QString::fromStdWString(DeviceIp(19 - r)) +
                                 ": not answered, 0 of 1 requests answered (timed out)"),
               qPrintable(lines[r]));
  }

  // Closing during a batch ends it within a second: the device under way is given up
  // and the rest get nothing.
  void closingDuringABatchEndsItAtOnce() {
    if (fleet_ < 20) QSKIP("needs a fleet of 20 devices");
    QCOMPARE(SimControl("cmd-late-ms all 60000"), std::string("ok"));
    QCOMPARE(SimControl("cmd-misbehave all late"), std::string("ok"));
    // On the heap so that the test can destroy the window at a chosen moment and time it.
    auto w = std::make_unique<Window>(texts_);
    w->dlg.show();
    std::vector<std::wstring> ips;
    for (int i = 0; i < 20; ++i) ips.push_back(DeviceIp(i));
    w->AddRows(ips);
    for (int r = 0; r < 20; ++r) w->List().SetRowSelected(r, true);
    QTest::mouseClick(w->dlg.Control(main_window::kReboot), Qt::LeftButton);
    // Waits until the first request is on record. Closing earlier could hit the batch before it
    // has sent anything, and then the test would not show that a request under way is given up.
    QTRY_COMPARE_WITH_TIMEOUT(records_->TotalSince(), std::size_t(1), 5000);  // the first waits 10 s for its answer
    QElapsedTimer closing;
    closing.start();
    w->dlg.close();
    // The destructor is inside the measured time, so waiting for the worker counts whether it
    // happens on close or on destruction.
    w.reset();
    qInfo("closed during a batch in %lld ms", static_cast<long long>(closing.elapsed()));
    QVERIFY(closing.elapsed() < 1000);
    // Time for a worker that had outlived the window to move on to the second device. The count
    // must still be the one request from before closing.
    QTest::qWait(1500);
    QCOMPARE(records_->TotalSince(), std::size_t(1));
  }

  // A device that slips a path into its address gets nothing.
  void addressWithAPathSendsNothing() {
    Window w(texts_);
    w.AddRows({L"10.77.1.4/Other?"});
    w.Select({0});
    w.dlg.OnReboot();
    QVERIFY(Settled(w.dlg));
    QCOMPARE(records_->TotalSince(), std::size_t(0));
  }

  void batchReachesTheSelectedRowsInOrder_data() {
    QTest::addColumn<Op>("op");
    QTest::addColumn<int>("code");
    QTest::addColumn<QByteArray>("content");  // empty: checked as a time document
    // clang-format off
    QTest::newRow("reboot") << Op::Reboot << 501 << QByteArray("{\n}");
    // The body is compared byte for byte, line break and tabs included, so a JSON writer with
    // other spacing would fail here even though the meaning is the same.
    QTest::newRow("simple restore") << Op::Restore << 17 << QByteArray("{\n\t\"type\":\t\"simple\"\n}");
    QTest::newRow("sync time") << Op::SyncTime << 203 << QByteArray();
    // clang-format on
  }
  void batchReachesTheSelectedRowsInOrder() {
    QFETCH(Op, op);
    QFETCH(int, code);
    QFETCH(QByteArray, content);
    Window w(texts_);
    // List order differs from address order; the fourth row is not selected.
    const int devices[] = {4, 1, 6, 2};
    w.AddRows({DeviceIp(4), DeviceIp(1), DeviceIp(6), DeviceIp(2)});
    // Selected in the order 2, 0, 1 on purpose. The devices must still be served as 4, 1, 6, the
    // order of the rows, so an implementation that follows the order of selection fails.
    w.Select({2, 0, 1});
    Run(w.dlg, op);
    QVERIFY(Settled(w.dlg));

    QVERIFY(w.prompt.Calls().empty());
    QCOMPARE(records_->Since(devices[3]).size(), std::size_t(0));
    qint64 lastSeq = 0;
    std::set<int> ports;
    for (int row = 0; row < 3; ++row) {
      const std::vector<Cmd> got = records_->Since(devices[row]);
      QCOMPARE(got.size(), std::size_t(1));
      const Cmd& c = got[0];
      QCOMPARE(c.code, code);
      // The length announced with the command has to match the bytes that arrived.
      QCOMPARE(c.length, qint64(c.content.size()));
      QVERIFY2(c.seq > lastSeq, "rows are served in list order");
      lastSeq = c.seq;
      ports.insert(c.peerPort);
      if (!content.isEmpty()) {
        QCOMPARE(c.content, content);
        continue;
      }
      // Each device its own time document, the PC's local time at its request.
      const QJsonObject doc = QJsonDocument::fromJson(c.content).object();
      const QStringList keys = {"year", "month", "day", "hour", "minute", "second", "tz_offset"};
      // The same number of keys, and each expected key present as a string, together mean exactly
      // these seven fields. A missing key reads as undefined, which is not a string.
      QCOMPARE(doc.keys().size(), keys.size());
      for (const QString& k : keys) QVERIFY2(doc.value(k).isString(), qPrintable(k));
      const QDateTime sent(
          QDate(doc["year"].toString().toInt(), doc["month"].toString().toInt(), doc["day"].toString().toInt()),
          QTime(doc["hour"].toString().toInt(), doc["minute"].toString().toInt(), doc["second"].toString().toInt()));
      // This has to come before the next check: secsTo returns 0 for an invalid date, so a broken
      // document would otherwise pass as perfectly on time.
      QVERIFY(sent.isValid());
      QVERIFY(qAbs(sent.secsTo(QDateTime::currentDateTime())) <= 5);
    }
    QCOMPARE(ports.size(), std::size_t(3));  // one connection each
  }

  void batchGoesOnPastUnreachableAndStalledDevices() {
    CurrentExchangeSettings().sendTimeoutSeconds = 1;
    CurrentExchangeSettings().receiveTimeoutSeconds = 1;
    // Four seconds is beyond the one second receive timeout set above, so this device counts as
    // stalled.
    QCOMPARE(SimControl("cmd-late-ms 1 4000"), std::string("ok"));
    QCOMPARE(SimControl("cmd-misbehave 1 late"), std::string("ok"));
    QCOMPARE(SimControl("cmd-misbehave 2 garbage"), std::string("ok"));
    Window w(texts_);
    w.AddRows({DeviceIp(0), kUnreachable, DeviceIp(1), DeviceIp(2), DeviceIp(3)});
    w.Select({0, 1, 2, 3, 4});
    QElapsedTimer timer;
    timer.start();
    w.dlg.OnReboot();
    QVERIFY(Settled(w.dlg));
    qInfo("reboot over 5 rows with a refused, a stalled and a garbled device: %lld ms",
          static_cast<long long>(timer.elapsed()));
    // The refused connection fails at once and the stalled device costs its one second of timeout.
    // Staying under 3.5 seconds also proves that the batch did not wait for the late answer, which
    // takes 4.
    QVERIFY(timer.elapsed() < 3500);
    QVERIFY(w.prompt.Calls().empty());
    qint64 lastSeq = 0;
    // The stalled and the garbled device are in the list as well: they received their request,
    // only the answer went wrong. The devices behind them must have got theirs too.
    for (int device : {0, 1, 2, 3}) {
      const std::vector<Cmd> got = records_->Since(device);
      QCOMPARE(got.size(), std::size_t(1));
      QCOMPARE(got[0].code, 501);
      QVERIFY(got[0].seq > lastSeq);
      lastSeq = got[0].seq;
    }
  }

  void nothingSelectedSendsNothing_data() {
    QTest::addColumn<Op>("op");
    // clang-format off
    QTest::newRow("reboot") << Op::Reboot;
    QTest::newRow("simple restore") << Op::Restore;
    QTest::newRow("sync time") << Op::SyncTime;
    QTest::newRow("wifi") << Op::Wifi;
    QTest::newRow("speaker") << Op::Speaker;
    QTest::newRow("uid") << Op::Uid;
    // clang-format on
  }
  void nothingSelectedSendsNothing() {
    QFETCH(Op, op);
    Pool pool;
    // A file is on offer, so the UID operation would have something to ask about. It must stop at
    // the missing selection and leave the file where it is.
    Pool::Write(pool.Encrypts() / "QZVN0001.uid", RandomBytes(16));
    Window w(texts_);
    w.dlg.SetUidPoolBase(pool.Base());
    w.AddRows({DeviceIp(0), DeviceIp(1)});
    w.Focus(1);  // focus alone is no selection
    Run(w.dlg, op);
    QVERIFY(Settled(w.dlg));
    // One call in total and one warning: together they rule out a question besides the warning.
    QCOMPARE(w.prompt.Calls().size(), std::size_t(1));
    QCOMPARE(w.Calls(FakePrompt::Kind::Warn).size(), std::size_t(1));
    QCOMPARE(w.prompt.Calls()[0].text, std::wstring(L"请选择设备"));
    QCOMPARE(records_->TotalSince(), std::size_t(0));
    QCOMPARE(Pool::Names(pool.Encrypts()).size(), std::size_t(1));
  }

  void sdCardFigures() {
    // Total first, then free. The label shows the free figure before the total, both divided by
    // 1048576: 1048576 becomes 1.0 and 4194304 becomes 4.0, hence "1.0/4.0 GB".
    QCOMPARE(SimControl("cmd-sd 3 4194304 1048576"), std::string("ok"));
    QCOMPARE(SimControl("cmd-misbehave 5 refuse"), std::string("ok"));
    Window w(texts_);
    w.dlg.show();
    w.AddRows({DeviceIp(3), kUnreachable, DeviceIp(5)});
    auto* label = static_cast<QLabel*>(w.dlg.Control(main_window::kSdInfo));

    // A text the window does not write itself, so the zeros checked below must come from the click
    // and cannot be left over from the start.
    label->setText("x");
    w.ClickEmptySpace();
    QVERIFY(Settled(w.dlg));
    QCOMPARE(w.SdText(), QStringLiteral("0.0/0.0 GB"));
    QCOMPARE(records_->TotalSince(), std::size_t(0));

    w.ClickRow(0);
    QVERIFY(Settled(w.dlg));
    QCOMPARE(w.SdText(), QStringLiteral("1.0/4.0 GB"));
    const std::vector<Cmd> got = records_->Since(3);
    QCOMPARE(got.size(), std::size_t(1));
    QCOMPARE(got[0].code, 600);
    QCOMPARE(got[0].length, qint64(0));
    QVERIFY(got[0].content.isEmpty());

    w.ClickRow(1);  // unreachable
    QVERIFY(Settled(w.dlg));
    QCOMPARE(w.SdText(), QStringLiteral("0.0/0.0 GB"));
    // Brings real figures back into the label. Without this step the zeros expected after the next
    // click could still be those of the unreachable device.
    w.ClickRow(0);
    QVERIFY(Settled(w.dlg));
    w.ClickRow(2);  // answers with a failure
    QVERIFY(Settled(w.dlg));
    QCOMPARE(w.SdText(), QStringLiteral("0.0/0.0 GB"));
    // The label reads the same for a refusal and for silence, so the two can be told apart only by
    // the reported status: -1 when the device answers with a failure, 0 when no answer comes.
    QCOMPARE(ShownStatus(w.dlg, &CQuillonDlg::ShowSdCardInfo, &CQuillonDlg::sdCardInfoShown, 2), -1);
    // no answer is not a failure
    QCOMPARE(ShownStatus(w.dlg, &CQuillonDlg::ShowSdCardInfo, &CQuillonDlg::sdCardInfoShown, 1), 0);
    QVERIFY(w.prompt.Calls().empty());
  }

  // Figures a device wrote that are no capacity show as unreadable, not as a number.
  void sdCardFiguresThatAreNoCapacityShowUnreadable() {
    QCOMPARE(SimControl("cmd-sd 8 99999999999999999999999 -5"), std::string("ok"));
    Window w(texts_);
    w.dlg.show();
    w.AddRows({DeviceIp(8)});
    w.ClickRow(0);
    QVERIFY(Settled(w.dlg));
    QCOMPARE(w.SdText(), QStringLiteral("无法读取/无法读取 GB"));
    QCOMPARE(SimControl("cmd-sd 8 2097152 lots"), std::string("ok"));
    w.ClickEmptySpace();
    w.ClickRow(0);
    QVERIFY(Settled(w.dlg));
    QCOMPARE(w.SdText(), QStringLiteral("无法读取/2.0 GB"));
  }

  // A double click is one click: one SD-card query, not two. A click right of the
  // last column hits no row: nothing is asked.
  void doubleClickAndClickBesideTheColumnsAskOnceAndNever() {
    QCOMPARE(SimControl("cmd-sd 4 4194304 1048576"), std::string("ok"));
    Window w(texts_);
    w.dlg.show();
    // Wide enough to leave free space to the right of the last column, which the second half of
    // the test clicks on. The check on beside.x() confirms that the space is there.
    w.dlg.resize(2400, w.dlg.height());
    w.AddRows({DeviceIp(4)});
    w.List().SetItemText(0, device_column::kP2pUid, QString());  // so the double click opens no preview
    const QPoint cell = w.List().visualItemRect(w.List().item(0, device_column::kMac)).center();
    const QPointF local(cell), global(w.List().viewport()->mapToGlobal(cell));
    // The events Qt delivers for a double click: the second press arrives as MouseButtonDblClick,
    // not as another press. A handler that acted on both releases, or on the press and the double
    // click, would ask the device twice.
    for (QEvent::Type t : {QEvent::MouseButtonPress, QEvent::MouseButtonRelease, QEvent::MouseButtonDblClick,
                           QEvent::MouseButtonRelease}) {
      QMouseEvent e(t, local, local, global, Qt::LeftButton,
                    t == QEvent::MouseButtonRelease ? Qt::NoButton : Qt::LeftButton, Qt::NoModifier);
      QApplication::sendEvent(w.List().viewport(), &e);
    }
    QVERIFY(Settled(w.dlg));
    QCOMPARE(records_->Since(4).size(), std::size_t(1));
    QCOMPARE(w.SdText(), QStringLiteral("1.0/4.0 GB"));

    // Starts the count again, so the query from the double click is not mistaken for one caused by
    // the click beside the columns.
    records_->Mark();
    const QRect last = w.List().visualItemRect(w.List().item(0, device_column::kFirmware));
    const QPoint beside(w.List().viewport()->width() - 5, last.center().y());
    QVERIFY(beside.x() > last.right());
    QTest::mouseClick(w.List().viewport(), Qt::LeftButton, {}, beside);
    QVERIFY(Settled(w.dlg));
    QCOMPARE(w.SdText(), QStringLiteral("0.0/0.0 GB"));
    QCOMPARE(records_->TotalSince(), std::size_t(0));
  }

  void wifiListFilledReplacedAndEmptied() {
    // The devices normally carry the network that cleanup puts back, so the list is cleared first
    // to make the expected result exact.
    QCOMPARE(SimControl("cmd-wifi 1 clear"), std::string("ok"));
    // The strength comes before the name, and the name takes the rest of the command. This one has
    // a space and Chinese characters, so it also checks that both survive the way into the list.
    QCOMPARE(SimControl("cmd-wifi 1 add -40 工厂网络 A"), std::string("ok"));
    QCOMPARE(SimControl("cmd-wifi 1 add -71 line-2"), std::string("ok"));
    QCOMPARE(SimControl("cmd-wifi 2 clear"), std::string("ok"));
    QCOMPARE(SimControl("cmd-wifi 2 add -55 other"), std::string("ok"));
    QCOMPARE(SimControl("cmd-misbehave 5 refuse"), std::string("ok"));
    Window w(texts_);
    w.AddRows({DeviceIp(1), DeviceIp(2), DeviceIp(5)});
    w.Select({0});
    using Nets = std::vector<std::pair<QString, QString>>;

    w.Focus(0);
    w.dlg.OnRefreshWifi();
    QVERIFY(Settled(w.dlg));
    QCOMPARE(w.Networks(), (Nets{{QStringLiteral("工厂网络 A"), "-40"}, {"line-2", "-71"}}));
    const std::vector<Cmd> got = records_->Since(1);
    QCOMPARE(got.size(), std::size_t(1));
    QCOMPARE(got[0].code, 705);
    QCOMPARE(got[0].length, qint64(0));

    w.Focus(1);  // not selected, but focused: its list replaces the first
    w.dlg.OnRefreshWifi();
    QVERIFY(Settled(w.dlg));
    QCOMPARE(w.Networks(), (Nets{{"other", "-55"}}));

    // This device refuses. The list must come out empty instead of keeping the network of the
    // device asked before.
    w.Focus(2);
    w.dlg.OnRefreshWifi();
    QVERIFY(Settled(w.dlg));
    QCOMPARE(w.Networks(), Nets{});
    QCOMPARE(ShownStatus(w.dlg, &CQuillonDlg::RefreshWifiList, &CQuillonDlg::wifiListShown, 2), -1);

    // No focused row: an empty address, which fails at once and leaves the list empty.
    w.Focus(0);
    // Fills the list with two entries again, so that finding it empty after the next refresh shows
    // it was cleared.
    w.dlg.OnRefreshWifi();
    QVERIFY(Settled(w.dlg));
    QCOMPARE(w.Networks().size(), std::size_t(2));
    records_->Mark();
    w.Focus(-1);
    QElapsedTimer timer;
    timer.start();
    w.dlg.OnRefreshWifi();
    QVERIFY(Settled(w.dlg));
    QVERIFY(timer.elapsed() < 1000);
    QCOMPARE(w.Networks(), Nets{});
    QCOMPARE(records_->TotalSince(), std::size_t(0));
    QVERIFY(w.prompt.Calls().empty());
  }

  void speakerTestSendsTheClipToTheFocusedRow() {
    const std::vector<std::uint8_t> clip = LoadResource("WAVE", 347);
    // The size is pinned because the number of pieces expected below follows from it.
    QCOMPARE(clip.size(), std::size_t(84812));
    Window w(texts_);
    w.AddRows({DeviceIp(7), DeviceIp(8)});
    w.Select({0, 1});
    w.Focus(1);
    w.dlg.OnSpeakerTest();
    QVERIFY(Settled(w.dlg));
    QCOMPARE(records_->Since(7).size(), std::size_t(0));
    const std::vector<Cmd> got = records_->Since(8);
    // Each full piece carries 960 bytes, which are 1280 base64 characters. 88 of them make 84480
    // bytes and leave 332 of the 84812, which encode to 111 groups of four, or 444 characters: 89
    // requests in all.
    QCOMPARE(got.size(), std::size_t(89));
    QVERIFY(got[0].content.startsWith("UklGR"));  // "RIFF"
    QByteArray joined;
    for (std::size_t i = 0; i < got.size(); ++i) {
      QCOMPARE(got[i].code, 20918);
      QCOMPARE(got[i].content.size(), i + 1 < got.size() ? 1280 : 444);
      QCOMPARE(got[i].length, qint64(got[i].content.size()));
      if (i) QVERIFY(got[i].seq > got[i - 1].seq);
      // Each piece is a complete base64 text of its own and is decoded separately, then joined. In
      // this order the result must equal the resource, so a piece that is lost, doubled or swapped
      // shows up.
      joined += QByteArray::fromBase64(got[i].content);
    }
    QCOMPARE(joined, QByteArray(reinterpret_cast<const char*>(clip.data()), static_cast<int>(clip.size())));

    // Without a focused row the test stops before sending.
    records_->Mark();
    w.Focus(-1);
    w.dlg.OnSpeakerTest();
    QVERIFY(Settled(w.dlg));
    QCOMPARE(records_->TotalSince(), std::size_t(0));
    QVERIFY(w.prompt.Calls().empty());
  }

  void uidGoesToTheFocusedRowOnly() {
    Pool pool;
    const QByteArray uid = RandomBytes(96);
    Pool::Write(pool.Encrypts() / "QZVN0001.uid", uid);
    Window w(texts_);
    w.dlg.SetUidPoolBase(pool.Base());
    w.AddRows({DeviceIp(0), DeviceIp(9)});
    w.Select({0, 1});
    w.Focus(1);
    // The answer has to be queued before the call, since the question comes up while the operation
    // runs.
    w.prompt.QueueAnswer(true);
    w.dlg.SetUidFromPool();
    QVERIFY(Settled(w.dlg));

    QCOMPARE(w.prompt.Calls().size(), std::size_t(1));
    QCOMPARE(w.Calls(FakePrompt::Kind::Ask).at(0).text, Ask("QZVN0001"));
    QCOMPARE(records_->Since(0).size(), std::size_t(0));
    const std::vector<Cmd> got = records_->Since(9);
    QCOMPARE(got.size(), std::size_t(1));
    QCOMPARE(got[0].code, 20916);
    QCOMPARE(got[0].content, uid.toBase64());
    QCOMPARE(got[0].length, qint64(got[0].content.size()));
    // The file is moved, not copied: gone from the one folder and unchanged in the other.
    QVERIFY(Pool::Names(pool.Encrypts()).empty());
    QCOMPARE(Pool::Read(pool.Used() / "QZVN0001.uid"), uid);

    // Without a focused row nothing happens at all.
    Pool::Write(pool.Encrypts() / "QZVN0002.uid", uid);
    records_->Mark();
    w.Focus(-1);
    w.dlg.SetUidFromPool();
    QVERIFY(Settled(w.dlg));
    // Still the one question from the first half: without a focused row there is neither a
    // question nor a warning.
    QCOMPARE(w.prompt.Calls().size(), std::size_t(1));
    QCOMPARE(records_->TotalSince(), std::size_t(0));
  }

  // A UID goes on record before its file leaves the pool: a ledger that cannot write
  // keeps the file in the pool and the device uninformed; one that can holds one record
  // for it, intent and outcome.
  void uidOnRecordBeforeItLeavesThePool() {
    Pool pool;
    const QByteArray uid = RandomBytes(40);
    Pool::Write(pool.Encrypts() / "QZVN0001.uid", uid);
    Window w(texts_);
    w.dlg.SetUidPoolBase(pool.Base());
    w.OneFocusedRow(DeviceIp(3));
    // This ledger refuses to record. Although the operator says yes, the operation must end before
    // the file is moved and before the device is contacted.
    RefusingLedger full;
    w.dlg.SetLedger(&full);
    w.prompt.QueueAnswer(true);
    QTest::mouseClick(static_cast<QPushButton*>(w.dlg.Control(main_window::kSetUid)), Qt::LeftButton);
    QVERIFY(Settled(w.dlg));
    QCOMPARE(records_->Since(3).size(), std::size_t(0));
    QCOMPARE(Pool::Read(pool.Encrypts() / "QZVN0001.uid"), uid);
    QVERIFY(Pool::Names(pool.Used()).empty());
    const auto warnings = w.Calls(FakePrompt::Kind::Warn);
    QCOMPARE(warnings.size(), std::size_t(1));
    std::wstring expected = texts_.String(text_ids::kLedgerNotRecorded);
    // The text carries a %s for the reason, here the "disk full" that the refusing ledger reports.
    expected.replace(expected.find(L"%s"), 2, L"disk full");
    QCOMPARE(warnings[0].text, expected);

    QTemporaryDir dir;
    ledger::Opened opened = ledger::Open(dir.filePath("ledger.sqlite").toStdString(), {"bench-8", "", 5000});
    QVERIFY(opened.ledger);
    // From here on the same window has a ledger that works. The same file goes out now, which
    // shows that the refused attempt left it fully usable.
    w.dlg.SetLedger(opened.ledger.get());
    w.prompt.QueueAnswer(true);
    QTest::mouseClick(static_cast<QPushButton*>(w.dlg.Control(main_window::kSetUid)), Qt::LeftButton);
    QVERIFY(Settled(w.dlg));
    QCOMPARE(records_->Since(3).size(), std::size_t(1));
    QCOMPARE(Pool::Read(pool.Used() / "QZVN0001.uid"), uid);
    ledger::HistoryFilter f;
    // History is narrowed to this device, so the single row expected is the record of this UID
    // with both its intent and its outcome.
    f.mac = w.List().GetItemText(0, device_column::kMac).toStdString();
    const auto rows = opened.ledger->History(f).rows;
    QCOMPARE(rows.size(), std::size_t(1));
    QCOMPARE(rows[0].intent.uidFile, std::string("QZVN0001.uid"));
    QCOMPARE(rows[0].outcome.result, ledger::Result::Ok);
    // `opened` is declared after the window and is therefore destroyed before it. Detaching the
    // ledger here keeps the window from holding a pointer to an object that is already gone.
    w.dlg.SetLedger(nullptr);
  }

  // The confirmed device changes its address while the question stands: nothing is
  // sent, the file stays in the pool and the operator is told.
  void uidNotSentWhenTheDeviceMovedDuringTheQuestion() {
    Pool pool;
    const QByteArray uid = RandomBytes(48);
    Pool::Write(pool.Encrypts() / "QZVN0001.uid", uid);
    Window w(texts_);
    w.dlg.SetUidPoolBase(pool.Base());
    w.AddRows({DeviceIp(1), DeviceIp(2)});
    w.Select({1});
    w.Focus(1);
    const std::string key = w.List().GetItemText(1, device_column::kMac).toStdString();
    w.prompt.WhileAsking([&] {
      w.source->Put(key, Row(17, DeviceIp(6), nullptr));
      w.dlg.HandleDeviceUpdate(DeviceUpdate::Changed, key);
    });
    w.prompt.QueueAnswer(true);
    QTest::mouseClick(static_cast<QPushButton*>(w.dlg.Control(main_window::kSetUid)), Qt::LeftButton);
    QVERIFY(Settled(w.dlg));
    // Counted over the whole fleet, because neither the old nor the new address may get the UID.
    QCOMPARE(records_->TotalSince(), std::size_t(0));
    QCOMPARE(Pool::Read(pool.Encrypts() / "QZVN0001.uid"), uid);
    QVERIFY(Pool::Names(pool.Used()).empty());
    const auto warnings = w.Calls(FakePrompt::Kind::Warn);
    QCOMPARE(warnings.size(), std::size_t(1));
    std::wstring expected = texts_.String(text_ids::kUidTargetChanged);
    expected.replace(expected.find(L"%s"), 2, L"QZVN0001.uid");
    QCOMPARE(warnings[0].text, expected);
  }

  // Entries that are not the pool's own plain files are passed over, named to the
  // operator, and never block the files behind them.
  void uidHostileEntriesArePassedOverAndNamed() {
    Pool pool;
    QTemporaryDir outside;
    const fs::path secret = fs::path(outside.path().toStdString()) / "secret";
    // The link target lies outside the pool. Following the link would send the content of a
    // foreign file to a device.
    Pool::Write(secret, "not a UID");
    fs::create_symlink(secret, pool.Encrypts() / "QZVN-a-link.uid");
    // Opening a FIFO for reading normally blocks until a writer appears, so this entry would hang
    // an implementation that opens files before looking at their type.
    QVERIFY(mkfifo((pool.Encrypts() / "QZVN-b-fifo.uid").c_str(), 0600) == 0);
    Pool::Write(pool.Used() / "QZVN-old.uid", "given");
    // The same file under a second name: its content already lies in UsedEncrypts as given out, so
    // it must not go to another device.
    fs::create_hard_link(pool.Used() / "QZVN-old.uid", pool.Encrypts() / "QZVN-c-again.uid");
    // Over the size limit. 256 bytes are still accepted, as uidSerialTextAndContent shows; 300 are
    // not.
    Pool::Write(pool.Encrypts() / "QZVN-d-big.uid", RandomBytes(300));
    const QByteArray uid = RandomBytes(32);
    // Sorts behind four bad entries, so it is reached only if those are skipped instead of ending
    // the search.
    Pool::Write(pool.Encrypts() / "QZVN-e-good.uid", uid);
    Pool::Write(pool.Encrypts() / "QZVN-f-empty.uid", "");
    // Still being copied in: written just now.
    std::ofstream(pool.Encrypts() / "QZVN-g-copying.uid", std::ios::binary) << "QZVN-half";
    Window w(texts_);
    w.dlg.SetUidPoolBase(pool.Base());
    w.OneFocusedRow(DeviceIp(2));
    // Twice: the good file goes out once; the second click finds only the others.
    w.prompt.QueueAnswer(true);
    w.prompt.QueueAnswer(true);
    QTest::mouseClick(static_cast<QPushButton*>(w.dlg.Control(main_window::kSetUid)), Qt::LeftButton);
    QVERIFY(Settled(w.dlg));
    QTest::mouseClick(static_cast<QPushButton*>(w.dlg.Control(main_window::kSetUid)), Qt::LeftButton);
    QVERIFY(Settled(w.dlg));
    const std::vector<Cmd> got = records_->Since(2);
    QCOMPARE(got.size(), std::size_t(1));
    QCOMPARE(QByteArray::fromBase64(got[0].content), uid);
    QCOMPARE(Pool::Names(pool.Encrypts()),
             (std::set<std::string>{"QZVN-a-link.uid", "QZVN-b-fifo.uid", "QZVN-c-again.uid", "QZVN-d-big.uid",
                                    "QZVN-f-empty.uid", "QZVN-g-copying.uid"}));
    QCOMPARE(Pool::Names(pool.Used()), (std::set<std::string>{"QZVN-old.uid", "QZVN-e-good.uid"}));
    QCOMPARE(w.Calls(FakePrompt::Kind::Ask).size(), std::size_t(1));
    // The last warning names all six with their reasons.
    const std::wstring last = w.Calls(FakePrompt::Kind::Warn).back().text;
    // The numbers index the list of reasons: 0 for the link and the FIFO, 1 for the second hard
    // link, 2 for the oversized file, 4 for the empty one and 5 for the one just written.
    for (const auto& [name, reason] : std::vector<std::pair<std::wstring, int>>{{L"QZVN-a-link.uid", 0},
                                                                                {L"QZVN-b-fifo.uid", 0},
                                                                                {L"QZVN-c-again.uid", 1},
                                                                                {L"QZVN-d-big.uid", 2},
                                                                                {L"QZVN-f-empty.uid", 4},
                                                                                {L"QZVN-g-copying.uid", 5}})
      QVERIFY2(last.find(name + L": " + texts_.String(text_ids::kUidSkipReasons[reason])) != std::wstring::npos,
               qPrintable(QString::fromStdWString(last)));
  }

  // The serial shown to the operator is the file name up to its last dot: "QZVN.A1B2.bin" gives
  // "QZVN.A1B2". A name without a dot gives an empty serial, yet the file is still offered and
  // sent.
  void uidSerialTextAndContent_data() {
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("serial");
    QTest::addColumn<int>("size");
    // Base64 turns every started group of three bytes into four characters: 100 bytes make 34
    // groups and 136 characters, 1 byte makes 4, and 256 bytes make 86 groups and 344 characters.
    QTest::addColumn<int>("base64Chars");
    // clang-format off
    QTest::newRow("extension") << "QZVN-A1B2C3.uid" << "QZVN-A1B2C3" << 100 << 136;
    QTest::newRow("no dot") << "QZVNA1B2C3" << "" << 100 << 136;
    QTest::newRow("two dots") << "QZVN.A1B2.bin" << "QZVN.A1B2" << 100 << 136;
    QTest::newRow("one byte") << "QZVN0001.uid" << "QZVN0001" << 1 << 4;
    QTest::newRow("256 bytes") << "QZVN0256.uid" << "QZVN0256" << 256 << 344;
    // clang-format on
  }
  void uidSerialTextAndContent() {
    QFETCH(QString, name);
    QFETCH(QString, serial);
    QFETCH(int, size);
    QFETCH(int, base64Chars);
    Pool pool;
    const QByteArray uid = RandomBytes(static_cast<std::size_t>(size));
    Pool::Write(pool.Encrypts() / name.toStdString(), uid);
    Window w(texts_);
    w.dlg.SetUidPoolBase(pool.Base());
    w.OneFocusedRow(DeviceIp(3));
    w.prompt.QueueAnswer(true);
    w.dlg.SetUidFromPool();
    QVERIFY(Settled(w.dlg));
    QCOMPARE(w.prompt.Calls().size(), std::size_t(1));
    QCOMPARE(w.prompt.Calls()[0].text, Ask(serial.toStdString()));
    const std::vector<Cmd> got = records_->Since(3);
    QCOMPARE(got.size(), std::size_t(1));
    QCOMPARE(got[0].code, 20916);
    QCOMPARE(got[0].content.size(), base64Chars);
    QCOMPARE(got[0].length, qint64(base64Chars));
    QCOMPARE(QByteArray::fromBase64(got[0].content), uid);
    // The file keeps its full name, extension included; the shortened serial is for the question
    // only.
    QCOMPARE(Pool::Names(pool.Used()), (std::set<std::string>{name.toStdString()}));
  }

  void uidOtherPrefixesAreNeverTaken() {
    // The prefix is matched with its case, at the very start of the name and in full.
    // "QzVN0002.uid" fails on one small letter, ".QZVN0004.uid" on the leading dot, and "QZV" is
    // too short.
    Pool pool;
    for (const char* name : {"qzvn0001.uid", "QzVN0002.uid", "ABCD0003.uid", ".QZVN0004.uid", "QZV"})
      Pool::Write(pool.Encrypts() / name, RandomBytes(16));
    fs::create_directory(pool.Encrypts() / "QZVN-folder");
    Window w(texts_);
    w.dlg.SetUidPoolBase(pool.Base());
    w.OneFocusedRow(DeviceIp(3));
    // A yes stands ready, so if one of these files were offered by mistake it would also be sent
    // and the record check would catch it.
    w.prompt.QueueAnswer(true);
    w.dlg.SetUidFromPool();
    QVERIFY(Settled(w.dlg));
    // Only the folder carries the prefix: it is named for removal, nothing is asked.
    QVERIFY(w.Calls(FakePrompt::Kind::Ask).empty());
    const auto warnings = w.Calls(FakePrompt::Kind::Warn);
    QCOMPARE(warnings.size(), std::size_t(1));
    QVERIFY(warnings[0].text.find(L"QZVN-folder: ") != std::wstring::npos);
    QVERIFY(warnings[0].text.find(L"QzVN0002") == std::wstring::npos);
    QCOMPARE(records_->TotalSince(), std::size_t(0));
    // The five files and the folder, all still in place.
    QCOMPARE(Pool::Names(pool.Encrypts()).size(), std::size_t(6));
    QVERIFY(Pool::Names(pool.Used()).empty());
  }

  void uidAnsweringNoKeepsTheFile() {
    Pool pool;
    const QByteArray uid = RandomBytes(64);
    Pool::Write(pool.Encrypts() / "QZVN0001.uid", uid);
    Window w(texts_);
    w.dlg.SetUidPoolBase(pool.Base());
    w.OneFocusedRow(DeviceIp(3));
    w.prompt.QueueAnswer(false);
    w.dlg.SetUidFromPool();
    QVERIFY(Settled(w.dlg));
    QCOMPARE(w.prompt.Calls().size(), std::size_t(1));
    QCOMPARE(records_->TotalSince(), std::size_t(0));
    // A no leaves everything as it was: nothing sent, nothing moved, so the next click can offer
    // the same file again.
    QCOMPARE(Pool::Read(pool.Encrypts() / "QZVN0001.uid"), uid);
    // The same file is offered again.
    w.prompt.QueueAnswer(true);
    w.dlg.SetUidFromPool();
    QVERIFY(Settled(w.dlg));
    QCOMPARE(w.Calls(FakePrompt::Kind::Ask).at(1).text, Ask("QZVN0001"));
    QCOMPARE(records_->Since(3).size(), std::size_t(1));
  }

  void uidMissingPoolFolder() {
    // An existing base folder without "Encrypts" in it. No answer is queued, because the operation
    // has to end with the warning before any question.
    QTemporaryDir base;
    Window w(texts_);
    w.dlg.SetUidPoolBase(base.path().toStdString());
    w.OneFocusedRow(DeviceIp(3));
    w.dlg.SetUidFromPool();
    QVERIFY(Settled(w.dlg));
    QCOMPARE(w.prompt.Calls().size(), std::size_t(1));
    QCOMPARE(w.Calls(FakePrompt::Kind::Warn).at(0).text, std::wstring(L"目录不存在"));
    QCOMPARE(records_->TotalSince(), std::size_t(0));
  }

  // Without an override the pool is the one beside the executable, not in the working
  // directory.
  void uidPoolLiesBesideTheExecutable() {
    const fs::path pool = fs::path(QCoreApplication::applicationDirPath().toStdString()) / "Encrypts";
    // The test removes this folder with all its contents at the end, so it must not run where a
    // pool already exists.
    if (fs::exists(pool)) QSKIP("a pool already lies beside the test program");
    fs::create_directory(pool);
    Pool::Write(pool / "QZVN-beside.uid", RandomBytes(8));
    QTemporaryDir elsewhere;
    const QString old = QDir::currentPath();
    // Moves the working directory away from the program. A pool looked up relative to it would not
    // be found, and the question would never come.
    QDir::setCurrent(elsewhere.path());
    Window w(texts_);
    w.OneFocusedRow(DeviceIp(3));
    // The answer no is enough here: the question alone shows which folder was read, and no device
    // has to be involved.
    w.prompt.QueueAnswer(false);
    w.dlg.SetUidFromPool();
    QVERIFY(Settled(w.dlg));
    // Restored before the checks on the prompt, because a failing QCOMPARE returns at once and
    // would leave the directory changed and the folder behind for later tests.
    QDir::setCurrent(old);
    fs::remove_all(pool);
    QCOMPARE(w.prompt.Calls().size(), std::size_t(1));
    QCOMPARE(w.prompt.Calls()[0].text, Ask("QZVN-beside"));
  }

  // Files that cannot be given out safely stay in the pool, are not sent, and the
  // operator is told why.
  void uidFilesNotGivenOut_data() {
    QTest::addColumn<int>("size");
    QTest::addColumn<bool>("withUsed");
    QTest::addColumn<bool>("nameUsed");
    QTest::addColumn<int>("message");
    // clang-format off
    QTest::newRow("no UsedEncrypts") << 64 << false << false << text_ids::kUidNotMoved;
    // Both rows expect the same message: whether the target folder is missing or the name is
    // taken, the file could not be moved.
    QTest::newRow("name already used") << 64 << true << true << text_ids::kUidNotMoved;
    // clang-format on
  }
  void uidFilesNotGivenOut() {
    QFETCH(int, size);
    QFETCH(bool, withUsed);
    QFETCH(bool, nameUsed);
    QFETCH(int, message);
    Pool pool(withUsed);
    const QByteArray uid = RandomBytes(static_cast<std::size_t>(size));
    const QByteArray earlier = RandomBytes(64);
    Pool::Write(pool.Encrypts() / "QZVN0001.uid", uid);
    if (nameUsed) Pool::Write(pool.Used() / "QZVN0001.uid", earlier);
    Window w(texts_);
    w.dlg.SetUidPoolBase(pool.Base());
    w.OneFocusedRow(DeviceIp(3));
    w.prompt.QueueAnswer(true);
    w.dlg.SetUidFromPool();
    QVERIFY(Settled(w.dlg));

    const auto warnings = w.Calls(FakePrompt::Kind::Warn);
    QCOMPARE(warnings.size(), std::size_t(1));
    std::wstring expected = texts_.String(message);
    QVERIFY(expected.find(L"%s") != std::wstring::npos);
    expected.replace(expected.find(L"%s"), 2, L"QZVN0001.uid");
    QCOMPARE(warnings[0].text, expected);
    // The move comes before the request, so a file that cannot be moved is not sent either.
    QCOMPARE(records_->TotalSince(), std::size_t(0));
    QCOMPARE(Pool::Read(pool.Encrypts() / "QZVN0001.uid"), uid);
    // The file given out earlier must keep its own bytes. A plain rename on Linux would silently
    // replace it.
    if (nameUsed) QCOMPARE(Pool::Read(pool.Used() / "QZVN0001.uid"), earlier);
    else QVERIFY(Pool::Names(pool.Used()).empty());
  }

  void uidIsUsedUpEvenWhenTheDeviceDoesNotAnswer() {
    Pool pool;
    Pool::Write(pool.Encrypts() / "QZVN0001.uid", RandomBytes(64));
    Window w(texts_);
    w.dlg.SetUidPoolBase(pool.Base());
    // The connection is refused, yet the file ends up in UsedEncrypts. A UID once meant for a
    // device is not offered again, so a lost answer cannot lead to the same UID on two devices.
    w.OneFocusedRow(kUnreachable);
    w.prompt.QueueAnswer(true);
    w.dlg.SetUidFromPool();
    QVERIFY(Settled(w.dlg));
    QCOMPARE(w.prompt.Calls().size(), std::size_t(1));  // the question only
    QVERIFY(Pool::Names(pool.Encrypts()).empty());
    QCOMPARE(Pool::Names(pool.Used()), (std::set<std::string>{"QZVN0001.uid"}));
  }

 private:
  // Created in initTestCase once the fleet size is known, and marked afresh by init before each
  // test.
  std::unique_ptr<Records> records_;
  int fleet_ = 0;
  QTemporaryDir langDir_;
  // Loaded once and shared by the tests; each Window works on its own copy.
  LanguageTable texts_;
};

QTEST_MAIN(OperationsSimTest)
#include "operations_sim_test.moc"
