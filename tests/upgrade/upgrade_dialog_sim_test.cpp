// The upgrade window, opened by the main window's button, against the simulated fleet
// that tools/netns-run starts in a private network namespace. What a device received
// is read from the simulator (control line up-show).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QElapsedTimer>
#include <QHeaderView>
#include <QProcess>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "app/quillon_dlg.h"
#include "ledger/ledger.h"
#include "core/text_ids.h"
#include "platform/fake_prompt.h"
#include "sim/upgrade_server.h"
#include "sim_control.h"
#include "platform/codepage.h"
#include "tests/gui/lang_dir.h"
#include "tests/operations/test_ledgers.h"
#include "upgrade/ui/up_load_dialog.h"

namespace {

// The index becomes the last byte in hex, so device 10 ends in ":0a". The tests name a device to
// the simulator, the window and the ledger by this same text.
std::string MacOf(int i) {
  char key[24];
  std::snprintf(key, sizeof key, "02:5b:20:00:00:%02x", i);
  return key;
}

// The fields of "up-show <who>".
std::map<std::string, std::string> Show(const std::string& who) {
  // Stays empty when the answer does not begin with "ok ", so a refused line reads as a device
  // without fields. Values end at white space. A word without '=' becomes both key and value,
  // because npos + 1 wraps to 0.
  std::map<std::string, std::string> fields;
  std::string answer = SimControl("up-show " + who);
  if (answer.rfind("ok ", 0) != 0) return fields;
  std::istringstream in(answer.substr(3));
  std::string pair;
  while (in >> pair) {
    const auto eq = pair.find('=');
    fields[pair.substr(0, eq)] = pair.substr(eq + 1);
  }
  return fields;
}
long ShowNumber(const std::string& who, const std::string& field) {
  const auto fields = Show(who);
  const auto it = fields.find(field);
  // A missing field gives -1, which no counter can equal by chance; a field that is not a number
  // makes stol throw and ends the test with an error.
  return it == fields.end() ? -1 : std::stol(it->second);
}

}  // namespace

class UpgradeDialogSimTest : public QObject {
  Q_OBJECT

 private:
  CUpLoadDialog& Dialog() { return window_->UpgradeDialog(); }
  CProcessList& List() { return Dialog().List(); }
  void Click(int id) { QTest::mouseClick(Dialog().Button(id), Qt::LeftButton); }
  // Rows are found by MAC because the list runs opposite to the device numbers. Gives -1 when the
  // device has no row, and the callers below turn that into a value no test expects.
  int RowOf(const std::string& mac) {
    for (int r = 0; r < List().rowCount(); ++r)
      if (List().Text(r, 0).toStdString() == mac) return r;
    return -1;
  }
  QString Progress(int device) {
    const int r = RowOf(MacOf(device));
    return r < 0 ? QStringLiteral("<no row>") : List().Text(r, CProcessList::kProgressColumn);
  }
  RowState StateOf(int device) {
    const int r = RowOf(MacOf(device));
    return r < 0 ? RowState::None : List().State(r);
  }
  // A package with `version` at offset 4 and `size` bytes in all.
  QString MakePackage(const QString& name, const std::string& version, std::size_t size) {
    std::string bytes(size, '\0');
    // A pattern that repeats only every 256 bytes, so no two neighbouring bytes are equal and a
    // shifted or lost byte changes the digest.
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 31 + 7) & 0xff);
    // The version field is bytes 4 to 35. A 12-character version fills bytes 4 to 15 and the rest
    // is zero; one longer than 32 characters is cut.
    for (std::size_t i = 4; i < 36 && i < size; ++i) bytes[i] = i - 4 < version.size() ? version[i - 4] : '\0';
    const QString path = dir_.filePath(name);
    // The temporary stream is closed at the end of this statement, so the whole file is on disk
    // before the window reads it.
    std::ofstream(path.toStdString(), std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // Taken over the bytes written here; a test that later stretches the file with resize_file
    // cannot use it.
    digests_[path] = Fnv1a64(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
    return path;
  }
  void Choose(const QString& path) {
    // The path has to be queued before the click, since the click itself runs the file prompt that
    // takes it.
    prompt_.QueuePath(path.toStdWString());
    Click(CUpLoadDialog::kChoose);
  }
  void ShowByButton() {
    QTest::mouseClick(static_cast<QPushButton*>(window_->Control(1018)), Qt::LeftButton);
    // A failure here leaves only this helper; the calling test is marked failed but goes on.
    QVERIFY(Dialog().isVisible());
  }
  // True once `device` has taken more than `bytes` in a connection opened after `connections`.
  bool Receiving(int device, long connections, long bytes) {
    // The connection count is needed as well as the byte count, because bytes left from an earlier
    // transfer would otherwise pass at once.
    return ShowNumber(MacOf(device), "connections") > connections && ShowNumber(MacOf(device), "received") > bytes;
  }
  void TickOnly(int device) {
    // Unticks every other row too, so the next start or cancel does not depend on what was ticked
    // before.
    for (int r = 0; r < List().rowCount(); ++r) List().SetTicked(r, List().Text(r, 0).toStdString() == MacOf(device));
  }
  // Whether the progress cell of `device` shows red where its bar has not reached.
  bool ProgressCellIsRed(int device) {
    // RowOf may give -1, for which item() returns null; that reads as not red.
    QTableWidgetItem* item = List().item(RowOf(MacOf(device)), CProcessList::kProgressColumn);
    if (item == nullptr) return false;
    const QRect cell = List().visualItemRect(item);
    const QImage image = List().viewport()->grab().toImage();
    // Samples six pixels in from the right edge at half height, a spot the bar covers only near
    // 100 %. Red has to lead green and blue by more than 30, so white or grey does not count:
    // (220, 60, 60) passes, (255, 255, 255) does not.
    const QRgb c = image.pixel(cell.right() - 6, cell.center().y());
    return qRed(c) > qGreen(c) + 30 && qRed(c) > qBlue(c) + 30;
  }
  // Counts from the last prompt_.Clear(), which cleanup() makes after each test and each data row.
  std::size_t ErrorBoxes() {
    std::size_t n = 0;
    for (const auto& call : prompt_.Calls()) n += call.kind == FakePrompt::Kind::Error ? 1 : 0;
    return n;
  }
  std::string Hex(std::uint64_t v) {
    char s[17];
    // Padded to 16 digits, as the result is compared as text with the digest field of up-show; a
    // hash with a leading zero would otherwise differ.
    std::snprintf(s, sizeof s, "%016llx", static_cast<unsigned long long>(v));
    return s;
  }

 private slots:
  void initTestCase() {
    QVERIFY2(InPrivateNetworkNamespace(), "run this only through tools/netns-run");
    // The count follows the three characters "ok ".
    devices_ = std::stoi(SimControl("count").substr(3));
    // The tests address devices 0 to 3 by number.
    QVERIFY(devices_ >= 4);
    LoadShippedChinese(dir_, texts_);
    // A failed check inside the loader returns only from the loader, so the failure has to be
    // looked for here before a window is built on missing texts.
    if (QTest::currentTestFailed()) return;
    DiscoveryConfig config;
    // Short cycles let a changed or rebooted device show up within the waits the tests allow.
    config.cyclePeriod = std::chrono::milliseconds(300);
    config.ageLimitSeconds = 3;
    window_ = std::make_unique<CQuillonDlg>(texts_, prompt_, MakeDiscoverySource(config));
    window_->show();
    QVERIFY(!Dialog().isVisible());
    // The upgrade window takes its rows when it opens, so every device has to be discovered before
    // the first test opens it.
    QTRY_COMPARE_WITH_TIMEOUT(window_->DeviceList().GetItemCount(), devices_, 5000);
  }

  void cleanup() {
    // Runs after failed tests as well. Several tests leave a stall or a refusal set and rely on
    // this to keep it from the next one.
    SimControl("up-reset all");
    prompt_.Clear();
  }

  void showFillsInDescendingOrderAllTicked() {
    ShowByButton();
    QCOMPARE(List().rowCount(), devices_);
    for (int r = 0; r < devices_; ++r) {
      // The highest MAC comes first: with four devices, row 0 is device 3 and row 3 is device 0.
      QCOMPARE(List().Text(r, 0).toStdString(), MacOf(devices_ - 1 - r));
      QVERIFY(List().IsTicked(r));
    }
    QCOMPARE(Dialog().windowTitle(), QString::fromStdWString(texts_.CtrlText(135)));
    for (int c = 0; c < 4; ++c) {
      QCOMPARE(List().horizontalHeaderItem(c)->text(), QString::fromStdWString(texts_.String(348 + c)));
      QCOMPARE(List().columnWidth(c), c == 3 ? 450 : 150);
    }
    QCOMPARE(Dialog().Button(1409)->text(), QString::fromStdWString(texts_.CtrlText(1409)));
    QVERIFY(!Dialog().isModal());
  }

  void hideAndShowTicksEveryRowAgain() {
    ShowByButton();
    // One row is unticked first, so that the check after reopening can tell a fresh tick from one
    // that merely stayed.
    List().SetTicked(1, false);
    Click(CUpLoadDialog::kCancel);
    QVERIFY(!Dialog().isVisible());
    ShowByButton();
    for (int r = 0; r < List().rowCount(); ++r) QVERIFY(List().IsTicked(r));
  }

  void selectAllAndInvert() {
    ShowByButton();
    Click(CUpLoadDialog::kInvert);
    for (int r = 0; r < List().rowCount(); ++r) QVERIFY(!List().IsTicked(r));
    Click(CUpLoadDialog::kSelectAll);
    for (int r = 0; r < List().rowCount(); ++r) QVERIFY(List().IsTicked(r));
    // A mixed state shows that the button flips each row by itself: one unticked row among ticked
    // ones must become the only ticked one.
    List().SetTicked(2, false);
    Click(CUpLoadDialog::kInvert);
    for (int r = 0; r < List().rowCount(); ++r) QCOMPARE(List().IsTicked(r), r == 2);
  }

  void startWithoutPackageAsksForOne() {
    ShowByButton();
    Click(CUpLoadDialog::kStart);
    const auto calls = prompt_.Calls();
    QCOMPARE(calls.size(), std::size_t(1));
    QCOMPARE(calls[0].kind, FakePrompt::Kind::Warn);
    QCOMPARE(calls[0].text, texts_.String(text_ids::kUpgradeNoPackage));
    // An absolute zero works here because no test declared above this one starts a transfer.
    QCOMPARE(ShowNumber(MacOf(0), "frames"), 0L);
  }

  void captionShowsTheChosenVersion() {
    ShowByButton();
    // 36 bytes end exactly where the version field does, and the caption stays plain; the
    // 9000-byte package below gets its version shown.
    Choose(MakePackage("short.bin", "V1", 36));
    QCOMPARE(Dialog().windowTitle(), QStringLiteral("强制升级"));
    QCOMPARE(prompt_.Calls().back().text,
             std::wstring(L"安装包(*.bin)|*.bin|配置文件(*.cfg)|*.cfg|所有文件(*.*)|*.*||"));
    Choose(MakePackage("fw.bin", "SBK-FW-2.0.1", 9000));
    QCOMPARE(Dialog().windowTitle(), QStringLiteral("强制升级(已选版本:SBK-FW-2.0.1)"));
    prompt_.QueuePath(L"");  // cancelled: the package stays
    Click(CUpLoadDialog::kChoose);
    QVERIFY(Dialog().PackagePath().find(L"fw.bin") != std::wstring::npos);
  }

  // The device's firmware text and the package's version, with bidirectional controls:
  // spelled out in the list and the caption, never reordered.
  void hiddenCharactersAreSpelledOut() {
    // This is the main window's list, not the upgrade window's; the new firmware text has to
    // arrive there by discovery first.
    CLineColorListCtrl& devices = window_->DeviceList();
    auto rowOf = [&](const std::string& mac) {
      for (int r = 0; r < devices.GetItemCount(); ++r)
        if (devices.GetItemText(r, device_column::kMac).toStdString() == mac) return r;
      return -1;
    };
    // The item's data keeps the characters as the device sent them, so it serves both to wait for
    // the change and to put the old text back at the end.
    const QString before = devices.GetItemData(rowOf(MacOf(3)), device_column::kFirmware);
    QCOMPARE(SimControl("set 3 firmware \u202EFW\u202D1.0gpj.exe"), std::string("ok"));
    QTRY_COMPARE_WITH_TIMEOUT(devices.GetItemData(rowOf(MacOf(3)), device_column::kFirmware),
                              QStringLiteral("\u202EFW\u202D1.0gpj.exe"), 5000);
    if (Dialog().isVisible()) Click(CUpLoadDialog::kCancel);  // its list is filled as it opens
    ShowByButton();
    QCOMPARE(List().Text(RowOf(MacOf(3)), 1), QStringLiteral("<U+202E>FW<U+202D>1.0gpj.exe"));
    Choose(MakePackage("rtl.bin", "V2\u202Eexe.bin", 9000));
    QCOMPARE(Dialog().windowTitle(), QStringLiteral("强制升级(已选版本:V2<U+202E>exe.bin)"));
    Choose(dir_.filePath("fw.bin"));  // the package the tests after this one send
    Click(CUpLoadDialog::kCancel);
    QCOMPARE(SimControl("set 3 firmware " + before.toStdString()), std::string("ok"));
    QTRY_COMPARE_WITH_TIMEOUT(devices.GetItemData(rowOf(MacOf(3)), device_column::kFirmware), before, 5000);
  }

  void startSendsToEveryTickedDeviceByteForByte() {
    ShowByButton();
    Click(CUpLoadDialog::kSelectAll);
    // One start covers three outcomes: device 2 refuses the end, device 1 is not ticked, and all
    // others complete.
    SimControl("up-refuse " + MacOf(2) + " end");
    const int skipped = RowOf(MacOf(1));
    List().SetTicked(skipped, false);
    Click(CUpLoadDialog::kStart);
    // The window stays free while the transfers start and run.
    for (int i = 0; i < devices_; ++i) {
      if (i == 1) continue;
      if (i == 2) {
        QTRY_COMPARE_WITH_TIMEOUT(StateOf(i), RowState::Failed, 10000);
        continue;
      }
      // The state is what to wait for, as device 2 also reaches 100 % without completing. The
      // checks below then need no waiting.
      QTRY_COMPARE_WITH_TIMEOUT(StateOf(i), RowState::Completed, 10000);
      QCOMPARE(Progress(i), QStringLiteral("100%"));
      QCOMPARE(List().Text(RowOf(MacOf(i)), 2), QStringLiteral("SBK-FW-2.0.1"));
      QCOMPARE(Show(MacOf(i))["digest"], Hex(digests_[dir_.filePath("fw.bin")]));
      QCOMPARE(ShowNumber(MacOf(i), "received"), 9000L);
    }
    // Refused at the end: 100 %, and told apart from a finished device.
    QCOMPARE(Progress(2), QStringLiteral("100%"));
    QCOMPARE(List().item(RowOf(MacOf(2)), 3)->toolTip(),
             QString::fromStdWString(texts_.String(text_ids::kUpgradeRefusedEnd)));
    QCOMPARE(ShowNumber(MacOf(1), "frames"), 0L);
    // An empty cell, not "0%": the row was left out of the start. This needs device 1 to have had
    // no transfer in an earlier test.
    QCOMPARE(Progress(1), QString());
    // A device that accepted the package comes back with its version.
    QTRY_VERIFY_WITH_TIMEOUT(window_->Devices().FindRow(MacOf(0)).has_value() &&
                                 QString::fromStdWString(window_->Devices().FindRow(MacOf(0))->firmwareVersion) ==
                                     QStringLiteral("SBK-FW-2.0.1"),
                             10000);
  }

  // Every transfer goes on record through the main window's ledger: its intent before
  // it starts, its outcome once it ended; a transfer replaced by a new start ends
  // cancelled.
  void transfersGoOnRecord() {
    QTemporaryDir dir;
    ledger::Opened opened = ledger::Open(dir.filePath("ledger.sqlite").toStdString(), {"bench-5", "", 5000});
    QVERIFY(opened.ledger);
    window_->SetLedger(opened.ledger.get());
    ShowByButton();
    const QString package = MakePackage("rec.bin", "SBK-FW-4.0", 200 * 1024);
    Choose(package);
    SimControl("up-refuse " + MacOf(1) + " start");
    SimControl("up-stall " + MacOf(3) + " 20 data");
    for (int r = 0; r < List().rowCount(); ++r) {
      const std::string mac = List().Text(r, 0).toStdString();
      List().SetTicked(r, mac == MacOf(0) || mac == MacOf(1) || mac == MacOf(3));
    }
    Click(CUpLoadDialog::kStart);
    QTRY_COMPARE_WITH_TIMEOUT(StateOf(0), RowState::Completed, 10000);
    QTRY_COMPARE_WITH_TIMEOUT(StateOf(1), RowState::Failed, 10000);
    // A second start while device 3 is still at it: the first transfer is replaced.
    const long connections = ShowNumber(MacOf(3), "connections");
    QTRY_VERIFY_WITH_TIMEOUT(Receiving(3, connections - 1, 2048), 10000);
    TickOnly(3);
    Click(CUpLoadDialog::kStart);
    SimControl("up-stall all 0");
    QTRY_COMPARE_WITH_TIMEOUT(StateOf(3), RowState::Completed, 20000);
    auto history = [&](int device) {
      ledger::HistoryFilter f;
      f.mac = MacOf(device);
      return opened.ledger->History(f).rows;
    };
    QTRY_COMPARE_WITH_TIMEOUT(history(3).size(), std::size_t(2), 5000);
    QTRY_VERIFY_WITH_TIMEOUT(history(3)[0].outcome.result == ledger::Result::Ok, 5000);
    QCOMPARE(history(3)[1].outcome.result, ledger::Result::Cancelled);
    const auto zero = history(0);
    QCOMPARE(zero.size(), std::size_t(1));
    QCOMPARE(zero[0].intent.operation, ops::Operation::Upgrade);
    QCOMPARE(zero[0].intent.packageName, std::string("rec.bin"));
    QCOMPARE(zero[0].intent.packageSize, std::int64_t(200 * 1024));
    QProcess sha256sum;  // coreutils' digest, not the ledger's own code
    sha256sum.start(QStringLiteral("sha256sum"), {package});
    QVERIFY(sha256sum.waitForFinished(10000));
    const std::string digest = QString::fromUtf8(sha256sum.readAllStandardOutput()).section(' ', 0, 0).toStdString();
    QCOMPARE(digest.size(), std::size_t(64));
    QCOMPARE(zero[0].intent.packageSha256, digest);
    QCOMPARE(zero[0].station, std::string("bench-5"));
    QCOMPARE(zero[0].outcome.result, ledger::Result::Ok);
    const auto one = history(1);
    QCOMPARE(one.size(), std::size_t(1));
    QCOMPARE(one[0].outcome.result, ledger::Result::Refused);
    QCOMPARE(one[0].outcome.cause, std::string("refused start"));
    window_->SetLedger(nullptr);
    Dialog().hide();
  }

  // A start with the ledger on: the digest of a large package and the writes of a slow
  // ledger happen off the window's thread, whose event loop answers throughout.
  void startWithTheLedgerNeverFreezesTheWindow() {
    QTemporaryDir dir;
    ledger::Opened opened = ledger::Open(dir.filePath("ledger.sqlite").toStdString(), {"bench-6", "", 5000});
    QVERIFY(opened.ledger);
    // Only the window goes through the slow wrapper; the test reads the history from the ledger
    // beneath it and is not slowed itself.
    SlowLedger slow(*opened.ledger, std::chrono::milliseconds(150));
    window_->SetLedger(&slow);
    ShowByButton();
    // 128 MiB, sparse: its SHA-256 takes a second or more.
    const QString large = MakePackage("large.bin", "SBK-FW-L", 64);
    // Grows the 64 written bytes to 134217728 with zeros that take no disk space.
    std::filesystem::resize_file(large.toStdString(), std::uint64_t(128) << 20);
    Choose(large);
    // Refusing every start ends each transfer after one request, so the time measured is hashing
    // and recording, not sending 128 MiB to each device.
    QCOMPARE(SimControl("up-refuse all start"), std::string("ok"));
    Click(CUpLoadDialog::kSelectAll);

    QElapsedTimer sinceTick, start;
    qint64 longestGap = 0;
    QTimer ticker;
    ticker.setInterval(10);
    // The ticker runs on the window's thread, so whatever blocks that thread delays the next tick
    // and shows as a longer gap. restart() returns the time since the last tick and begins the
    // next measurement.
    QObject::connect(&ticker, &QTimer::timeout, [&] { longestGap = std::max(longestGap, sinceTick.restart()); });
    sinceTick.start();
    ticker.start();
    start.start();
    Click(CUpLoadDialog::kStart);
    auto refusedOnRecord = [&] {
      for (int i = 0; i < devices_; ++i) {
        ledger::HistoryFilter f;
        f.mac = MacOf(i);
        const auto rows = opened.ledger->History(f).rows;
        // No row yet, or one without its outcome, means the recording is still under way and the
        // caller polls again.
        if (rows.empty() || rows[0].outcome.result != ledger::Result::Refused) return false;
      }
      return true;
    };
    // The macro runs the event loop between its polls, which is what lets the ticker fire.
    QTRY_VERIFY_WITH_TIMEOUT(refusedOnRecord(), 30000);
    ticker.stop();
    qInfo("%d devices, 128 MiB package, 150 ms a ledger write: on record after %lld ms, longest pause %lld ms",
          devices_, static_cast<long long>(start.elapsed()), static_cast<long long>(longestGap));
    // The limit lies below a single 150 ms ledger write, so even one write on the window's thread
    // would fail it.
    QVERIFY2(longestGap < 100, qPrintable(QString::number(longestGap)));
    for (int i = 0; i < devices_; ++i) QTRY_COMPARE_WITH_TIMEOUT(StateOf(i), RowState::Failed, 3000);
    QCOMPARE(Dialog().RunningTransfers(), 0);
    window_->SetLedger(nullptr);
    Dialog().hide();
  }

  // Transfers whose ends cannot go on record are told once per start.
  void anEndThatCannotBeRecordedIsTold() {
    QTemporaryDir dir;
    ledger::Opened opened = ledger::Open(dir.filePath("ledger.sqlite").toStdString(), {"bench-7", "", 5000});
    QVERIFY(opened.ledger);
    SlowLedger losing(*opened.ledger, std::chrono::milliseconds(0));
    // Intents are still accepted, so the transfers begin and run to their end; just the writing of
    // the outcome fails.
    losing.RefuseOutcomes();
    window_->SetLedger(&losing);
    ShowByButton();
    Choose(MakePackage("lost.bin", "SBK-FW-4.2", 4096));
    for (int r = 0; r < List().rowCount(); ++r) {
      const std::string mac = List().Text(r, 0).toStdString();
      List().SetTicked(r, mac == MacOf(0) || mac == MacOf(1));
    }
    // Choosing the package was itself a prompt call; dropping it lets the test count what the
    // start alone brings up.
    prompt_.Clear();
    Click(CUpLoadDialog::kStart);
    QTRY_COMPARE_WITH_TIMEOUT(StateOf(0), RowState::Completed, 10000);
    QTRY_COMPARE_WITH_TIMEOUT(StateOf(1), RowState::Completed, 10000);
    QTRY_VERIFY_WITH_TIMEOUT(!prompt_.Calls().empty(), 3000);
    QTest::qWait(300);  // the second end is not told again
    const auto calls = prompt_.Calls();
    QCOMPARE(calls.size(), std::size_t(1));
    std::wstring expected = texts_.String(text_ids::kLedgerOutcomeNotRecorded);
    // The text has a %s for the ledger's reason, which here is the wrapper's "disk full".
    expected.replace(expected.find(L"%s"), 2, L"disk full");
    QCOMPARE(calls[0].text, expected);
    ledger::HistoryFilter f;
    f.mac = MacOf(0);
    const auto rows = opened.ledger->History(f).rows;
    QCOMPARE(rows.size(), std::size_t(1));
    // The intent stands on record without an outcome, and such a row reads back as Unknown
    // although the device completed.
    QCOMPARE(rows[0].outcome.result, ledger::Result::Unknown);
    window_->SetLedger(nullptr);
    Dialog().hide();
  }

  // Without a ledger that can be written (one that could not be opened), no transfer
  // begins: the device is never connected to, and the operator is told why once.
  void noTransferBeginsUnrecorded() {
    const std::unique_ptr<ledger::Ledger> none =
        ledger::Unavailable({ledger::ErrorKind::NotAFile, "/pool/ledger.sqlite is not a plain file"});
    window_->SetLedger(none.get());
    ShowByButton();
    Choose(MakePackage("none.bin", "SBK-FW-4.1", 4096));
    TickOnly(2);
    // Compared as a difference, since earlier tests have already connected to this device.
    const long connections = ShowNumber(MacOf(2), "connections");
    prompt_.Clear();
    Click(CUpLoadDialog::kStart);
    // A fixed wait, as there is no event to wait for when nothing should happen.
    QTest::qWait(500);
    QCOMPARE(ShowNumber(MacOf(2), "connections"), connections);
    std::vector<std::wstring> warnings;
    // Choosing the package and other kinds of call are left out; the single warning has to carry
    // the ledger's own message.
    for (const auto& call : prompt_.Calls())
      if (call.kind == FakePrompt::Kind::Warn) warnings.push_back(call.text);
    QCOMPARE(warnings.size(), std::size_t(1));
    QVERIFY(warnings[0].find(L"/pool/ledger.sqlite is not a plain file") != std::wstring::npos);
    window_->SetLedger(nullptr);
    Dialog().hide();
  }

  void cancelHidesAndAborts() {
    ShowByButton();
    Choose(MakePackage("big.bin", "SBK-FW-3", 200 * 1024));
    // 200 data requests at 20 ms each take at least 4 s, so the cancel falls inside the transfer.
    SimControl("up-stall all 20 data");
    const long abortedBefore = ShowNumber(MacOf(0), "aborted");
    const long connections = ShowNumber(MacOf(0), "connections");
    Click(CUpLoadDialog::kStart);
    QTRY_VERIFY_WITH_TIMEOUT(Receiving(0, connections, 0), 10000);
    Click(CUpLoadDialog::kCancel);
    QVERIFY(!Dialog().isVisible());
    // The abort goes out after the window has hidden, so the count is waited for.
    QTRY_COMPARE_WITH_TIMEOUT(ShowNumber(MacOf(0), "aborted"), abortedBefore + 1, 5000);
    ShowByButton();
    // Hiding does not lose the outcome: the reopened list still shows the cancelled transfer, with
    // its progress back at 0 %.
    QTRY_COMPARE_WITH_TIMEOUT(StateOf(0), RowState::Cancelled, 5000);
    QCOMPARE(Progress(0), QStringLiteral("0%"));
  }

  // Sends big.bin, which the test before this one wrote and chose; nothing is chosen here, so the
  // two have to stay in this order.
  void startTwiceRestartsFromZero() {
    ShowByButton();
    SimControl("up-stall all 10 data");
    const long connections = ShowNumber(MacOf(3), "connections");
    const long aborted = ShowNumber(MacOf(3), "aborted");
    Click(CUpLoadDialog::kStart);
    // A quarter of the 200 KiB has arrived, enough to tell a restart from zero from a resumed
    // transfer.
    QTRY_VERIFY_WITH_TIMEOUT(Receiving(3, connections, 50 * 1024), 10000);
    Click(CUpLoadDialog::kStart);
    QTRY_COMPARE_WITH_TIMEOUT(ShowNumber(MacOf(3), "aborted"), aborted + 1, 5000);
    SimControl("up-stall all 0");
    QTRY_COMPARE_WITH_TIMEOUT(StateOf(3), RowState::Completed, 20000);
    // One connection for each start. The matching digest below shows that the second one carried
    // the whole package.
    QCOMPARE(ShowNumber(MacOf(3), "connections"), connections + 2);
    QCOMPARE(Show(MacOf(3))["digest"], Hex(digests_[dir_.filePath("big.bin")]));
  }

  // Each way a transfer fails before its first byte: the row turns red, says why in
  // its tool tip, and the window stays usable.
  void failedRowsSayWhy_data() {
    // An empty simLine marks the rows that fail on this machine, before the device matters.
    // errorBoxes is 1 just for the read error; the other reasons appear in the tool tip alone.
    QTest::addColumn<QString>("package");
    QTest::addColumn<QString>("simLine");
    QTest::addColumn<QString>("why");
    QTest::addColumn<int>("errorBoxes");
    const QString fw = MakePackage("fw.bin", "SBK-FW-2.0.1", 9000);
    QTest::newRow("refused start") << fw << QString::fromStdString("up-refuse " + MacOf(1) + " start")
                                   << QString::fromStdWString(texts_.String(text_ids::kUpgradeRefusedStart)) << 0;
    // A regular file whose reads fail with EIO: the process's own memory at address 0.
    QString readError = QString::fromStdWString(texts_.String(text_ids::kUpgradePackageReadError));
    readError.replace(QStringLiteral("%s"), QString::fromStdWString(FromCodePage(std::strerror(EIO))));
    QTest::newRow("read error") << QStringLiteral("/proc/self/mem") << QString() << readError << 1;
    const QString fifo = dir_.filePath("fifo.bin");
    mkfifo(fifo.toLocal8Bit().constData(), 0600);
    QTest::newRow("fifo") << fifo << QString()
                          << QString::fromStdWString(texts_.String(text_ids::kUpgradePackageNotRegular)) << 0;
    // Sparse: 4 GiB and a little, taking no room.
    const QString big = MakePackage("big4g.bin", "SBK-FW-BIG", 64);
    // The size is 4294967360 bytes; kept in 32 bits it would wrap to 64 and look like a small
    // valid package.
    std::filesystem::resize_file(big.toStdString(), (std::uint64_t(1) << 32) + 64);
    QTest::newRow("over 4 GiB") << big << QString()
                                << QString::fromStdWString(texts_.String(text_ids::kUpgradePackageTooLarge)) << 0;
  }
  void failedRowsSayWhy() {
    QFETCH(QString, package);
    QFETCH(QString, simLine);
    QFETCH(QString, why);
    QFETCH(int, errorBoxes);
    ShowByButton();
    if (!simLine.isEmpty()) QCOMPARE(SimControl(simLine.toStdString()), std::string("ok"));
    // A FIFO would hold an open() until a writer came: one comes after 3 s, so a
    // window that waits for it is seen to wait instead of hanging the test.
    std::atomic<bool> chosen{false};
    // Gives up as soon as `chosen` is set, which is the normal course for every row. After 300 *
    // 10 ms = 3 s without it, the thread opens the package for writing to release a blocked
    // reader.
    std::thread writer([&] {
      for (int i = 0; i < 300 && !chosen; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      if (chosen) return;
      // With O_NONBLOCK, opening a FIFO that nobody reads fails at once instead of blocking, so
      // join() below cannot hang on it.
      const int fd = open(package.toLocal8Bit().constData(), O_WRONLY | O_NONBLOCK);
      if (fd >= 0) close(fd);
    });
    QElapsedTimer t;
    t.start();
    Choose(package);
    // Set before join(), or the writer would always sleep out its 3 s and the time check would
    // fail.
    chosen = true;
    writer.join();
    QVERIFY2(t.elapsed() < 1000, "choosing the package waited");
    TickOnly(1);
    Click(CUpLoadDialog::kStart);
    // The timer may first show the row's last transfer: wait for this one's reason.
    QTRY_COMPARE_WITH_TIMEOUT(List().item(RowOf(MacOf(1)), 3)->toolTip(), why, 5000);
    QCOMPARE(StateOf(1), RowState::Failed);
    QCOMPARE(Progress(1), QStringLiteral("0%"));
    // At 0 % the bar covers nothing, so the red of the failed state has to come from the cell
    // itself.
    QVERIFY2(ProgressCellIsRed(1), "a failed row at 0 % shows no red");
    if (errorBoxes > 0) QTest::qWait(300);  // a read that failed again would ask again
    QCOMPARE(ErrorBoxes(), std::size_t(errorBoxes));
    if (errorBoxes > 0) {
      const auto calls = prompt_.Calls();
      const auto box = std::find_if(calls.begin(), calls.end(),
                                    [](const FakePrompt::Call& c) { return c.kind == FakePrompt::Kind::Error; });
      QCOMPARE(box->caption, std::wstring(L"文件读取错误"));
      // The box adds the package's path on a second line; the tool tip has the reason alone.
      QCOMPARE(QString::fromStdWString(box->text), why + QStringLiteral("\n") + package);
    }
    QCOMPARE(Dialog().RunningTransfers(), 0);
    Click(CUpLoadDialog::kCancel);
    QVERIFY(!Dialog().isVisible());
  }

  // A device claiming an address of this PC (one elsewhere on the LAN claiming the
  // PC's loopback would) gets no transfer, and its row says why; the others go on.
  void aDeviceClaimingThisPcsAddressGetsNoTransfer() {
    const std::wstring before = window_->Devices().FindRow(MacOf(1))->ipAddress;
    QCOMPARE(SimControl("set 1 ip 0.0.0.0"), std::string("ok"));
    QTRY_VERIFY_WITH_TIMEOUT(window_->Devices().FindRow(MacOf(1))->ipAddress == L"0.0.0.0", 5000);
    ShowByButton();
    Choose(MakePackage("fw.bin", "SBK-FW-2.0.1", 9000));
    const long connections = ShowNumber(MacOf(1), "connections");
    for (int r = 0; r < List().rowCount(); ++r) {
      const std::string mac = List().Text(r, 0).toStdString();
      List().SetTicked(r, mac == MacOf(0) || mac == MacOf(1));
    }
    Click(CUpLoadDialog::kStart);
    QTRY_COMPARE_WITH_TIMEOUT(StateOf(0), RowState::Completed, 10000);
    QCOMPARE(StateOf(1), RowState::Failed);
    QCOMPARE(List().item(RowOf(MacOf(1)), 3)->toolTip(), QStringLiteral("0.0.0.0（未指定地址，已拒绝）"));
    QCOMPARE(Progress(1), QStringLiteral("0%"));
    QVERIFY2(ProgressCellIsRed(1), "a refused row shows no red");
    QTest::qWait(500);  // the progress timer leaves the row as it is
    QCOMPARE(StateOf(1), RowState::Failed);
    QCOMPARE(ShowNumber(MacOf(1), "connections"), connections);
    Click(CUpLoadDialog::kCancel);
    QCOMPARE(SimControl("set 1 ip " + ToUtf8(before)), std::string("ok"));
    QTRY_VERIFY_WITH_TIMEOUT(window_->Devices().FindRow(MacOf(1))->ipAddress == before, 5000);
  }

  // A cancel (Esc) while the device writes its flash after the end request: the
  // transfer is finished, and the row shows what the device answered.
  void cancelAfterTheEndRequestShowsTheAnswer_data() {
    QTest::addColumn<bool>("refuse");
    QTest::newRow("accepted") << false;
    QTest::newRow("refused") << true;
  }
  void cancelAfterTheEndRequestShowsTheAnswer() {
    QFETCH(bool, refuse);
    ShowByButton();
    Choose(MakePackage("fw.bin", "SBK-FW-2.0.1", 9000));
    // The answer to the end request is held back for a second, which is the time in which Escape
    // has to land.
    QCOMPARE(SimControl("up-stall " + MacOf(0) + " 1000 end"), std::string("ok"));
    if (refuse) QCOMPARE(SimControl("up-refuse " + MacOf(0) + " end"), std::string("ok"));
    const long frames = ShowNumber(MacOf(0), "frames");
    const long completed = ShowNumber(MacOf(0), "completed");
    const long aborted = ShowNumber(MacOf(0), "aborted");
    TickOnly(0);
    Click(CUpLoadDialog::kStart);
    // Start, nine data requests, the end request: the device is writing its flash.
    QTRY_COMPARE_WITH_TIMEOUT(ShowNumber(MacOf(0), "frames"), frames + 11, 10000);
    QTest::keyClick(&Dialog(), Qt::Key_Escape);
    QVERIFY(!Dialog().isVisible());
    ShowByButton();
    const RowState expected = refuse ? RowState::Failed : RowState::Completed;
    // Cancelled would be wrong here, as the device already had the whole package; the late answer
    // decides the state.
    QTRY_COMPARE_WITH_TIMEOUT(StateOf(0), expected, 5000);
    QCOMPARE(Progress(0), QStringLiteral("100%"));
    // No abort may have reached the device once the end request was out.
    QCOMPARE(ShowNumber(MacOf(0), "aborted"), aborted);
    QCOMPARE(ShowNumber(MacOf(0), "completed"), completed + (refuse ? 0 : 1));
    if (refuse)
      QCOMPARE(List().item(RowOf(MacOf(0)), 3)->toolTip(),
               QString::fromStdWString(texts_.String(text_ids::kUpgradeRefusedEnd)));
  }

  void closingDuringTransfersAsksThenAborts() {
    ShowByButton();
    Choose(MakePackage("big.bin", "SBK-FW-3", 200 * 1024));  // long enough to be running
    // 200 data requests at 50 ms make at least 10 s, so the transfers outlast both attempts to
    // close.
    SimControl("up-stall all 50 data");
    // Device 1 takes an abort and never answers it.
    QCOMPARE(SimControl("up-mute " + MacOf(1) + " abort"), std::string("ok"));
    const long connections = ShowNumber(MacOf(0), "connections");
    const long connections1 = ShowNumber(MacOf(1), "connections");
    Click(CUpLoadDialog::kStart);
    QTRY_VERIFY_WITH_TIMEOUT(Receiving(0, connections, 0) && Receiving(1, connections1, 0), 10000);
    const long aborted = ShowNumber(MacOf(0), "aborted");
    const long aborted1 = ShowNumber(MacOf(1), "aborted");
    // Device 1 is cancelled first, so that its abort is already waiting for an answer that never
    // comes when the main window closes.
    TickOnly(1);
    Click(CUpLoadDialog::kCancel);
    QTRY_COMPARE_WITH_TIMEOUT(ShowNumber(MacOf(1), "aborted"), aborted1 + 1, 5000);
    // The operator's answer to the question is queued before reject() asks it. With "no" the
    // window stays open and the transfers go on.
    prompt_.QueueAnswer(false);
    window_->reject();
    QVERIFY(window_->isVisible());
    QCOMPARE(prompt_.Calls().back().text, texts_.String(text_ids::kUpgradeCloseWhileRunning));
    prompt_.QueueAnswer(true);
    QElapsedTimer t;
    t.start();
    window_->reject();
    QVERIFY(!window_->isVisible());
    std::printf("closing with transfers and an unanswered abort: %lld ms\n", static_cast<long long>(t.elapsed()));
    // The unanswered abort is given 1 s from the close and no more: 1001 ms here on a
    // quiet machine, 1013 ms with both cores busy with other transfers.
    QVERIFY2(t.elapsed() < 1200, "closing waits too long for the transfers");
    // Read without waiting: reject() returns only after device 0 has had its abort. Device 1 stays
    // at one, so closing did not send it a second.
    QCOMPARE(ShowNumber(MacOf(0), "aborted"), aborted + 1);
    QCOMPARE(ShowNumber(MacOf(1), "aborted"), aborted1 + 1);
    QCOMPARE(Dialog().RunningTransfers(), 0);
  }

  // Destroys the window at the end of the run, while the texts and the prompt it was built with
  // still exist.
  void cleanupTestCase() { window_.reset(); }

 private:
  int devices_ = 0;
  // Holds every package and is removed with the test object, so files made by one test remain for
  // the later ones.
  QTemporaryDir dir_;
  LanguageTable texts_;
  FakePrompt prompt_;
  // Declared after the texts and the prompt, so that it would also be destroyed before them
  // without cleanupTestCase.
  std::unique_ptr<CQuillonDlg> window_;
  // Keyed by full path; writing a package again under the same name replaces its entry.
  std::map<QString, std::uint64_t> digests_;
};

// Supplies main() with a QApplication. The class is defined in a .cpp file, so the moc output has
// to be included below it.
QTEST_MAIN(UpgradeDialogSimTest)
#include "upgrade_dialog_sim_test.moc"
