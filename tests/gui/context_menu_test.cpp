// The device list's context menu under the offscreen platform: its items and texts, each
// command on the current item, the shared guard, the clipboard, and where the menu opens
// from the keyboard. The menu is driven through its widgets: a right click or the menu
// key opens it, a click on an item picks it.
#include <QApplication>
#include <QClipboard>
#include <QContextMenuEvent>
#include <QElapsedTimer>
#include <QMenu>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>
#include <functional>

#include <QTableWidget>
#include <QTemporaryDir>

#include "app/device_history_dlg.h"
#include "app/main_window_template.h"
#include "app/quillon_dlg.h"
#include "core/text_ids.h"
#include "ledger/ledger.h"
#include "devicelist/ui/device_list_view.h"
#include "fake_device_source.h"
#include "lang_dir.h"
#include "qr/ui/qrcode_dlg.h"
#include "platform/fake_prompt.h"

namespace col = device_column;

namespace {

const QString kSentinel = QStringLiteral("clipboard before the command");

// Rows get loopback addresses: a click that asks a row's device for its SD card then
// goes nowhere (the test also runs in a private network namespace).
DeviceRowTexts Device(int n, const std::wstring& uid) {
  return Row(17, L"127.0.0." + std::to_wstring(10 + n), L"tuya", uid);
}
std::string Mac(int n) { return "02:00:00:00:00:0" + std::to_string(n); }

struct Fixture {
  explicit Fixture(const LanguageTable& t = LanguageTable())
      : texts(t), source(new FakeDeviceSource), dlg(texts, prompt, std::unique_ptr<DeviceSource>(source)) {
    dlg.SetAdapterCount(1);
    dlg.show();
    QGuiApplication::clipboard()->setText(kSentinel);
  }
  LanguageTable texts;
  FakePrompt prompt;
  FakeDeviceSource* source;  // owned by the window
  CQuillonDlg dlg;

  void Notify(DeviceUpdate what, const std::string& key) {
    std::atomic<bool> done{false};
    source->NotifyFromWorker(what, key, done);
    QTRY_VERIFY_WITH_TIMEOUT(done.load(), 5000);
  }
  void Add(int n, const std::wstring& uid) {
    source->Put(Mac(n), Device(n, uid));
    Notify(DeviceUpdate::Added, Mac(n));
  }
  void Remove(int n) {
    source->Erase(Mac(n));
    Notify(DeviceUpdate::Removed, Mac(n));
  }
  void MakeCurrent(int row) {
    dlg.DeviceList().SetRowSelected(row, true);
    QCOMPARE(dlg.CurrentItem(), row);
  }
  QString Cell(int row, int column) { return dlg.DeviceList().GetItemText(row, column); }
};

// What happened while a menu was open and after it closed.
struct MenuRun {
  bool shown = false;
  QStringList texts;     // item texts, top to bottom
  QStringList commands;  // item object names (command numbers)
  QPoint position;       // the popup's top-left corner, global
  bool qrShown = false;  // a QR code window ran
  std::string qrUid;
  QString qrTitle;
  bool qrHadParent = true;
  bool historyShown = false;  // a device history window ran
  QString historyTitle;
  QString historyNote;      // what it said above its rows
  QStringList historyRows;  // its rows, the cells of each joined by "|"
};

// Calls `open`, which shows the menu and returns after it closed and its command ran.
// While it runs, the open menu is read and `command` clicked (empty: Escape), and a QR
// code window that the command opens is read and closed. A command whose window comes
// later (asked off the window thread) is waited for while `busy`.
MenuRun RunMenu(const std::function<void()>& open, const QString& command, const std::function<bool()>& busy = {}) {
  MenuRun run;
  QTimer poll;
  poll.setInterval(5);
  QObject::connect(&poll, &QTimer::timeout, [&] {
    if (auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget()); menu && !run.shown) {
      run.shown = true;
      run.position = menu->geometry().topLeft();
      QAction* pick = nullptr;
      for (QAction* a : menu->actions()) {
        run.texts << a->text();
        run.commands << a->objectName();
        if (a->objectName() == command) pick = a;
      }
      if (pick) QTest::mouseClick(menu, Qt::LeftButton, {}, menu->actionGeometry(pick).center());
      else QTest::keyClick(menu, Qt::Key_Escape);
      return;
    }
    if (auto* history = qobject_cast<CDeviceHistoryDlg*>(QApplication::activeModalWidget())) {
      run.historyShown = true;
      run.historyTitle = history->windowTitle();
      run.historyNote = history->Note();
      for (int r = 0; r < history->Table()->rowCount(); ++r) {
        QStringList cells;
        for (int c = 0; c < history->Table()->columnCount(); ++c) cells << history->Table()->item(r, c)->text();
        run.historyRows << cells.join('|');
      }
      history->reject();
    }
    if (auto* qr = qobject_cast<CQrcodeDlg*>(QApplication::activeModalWidget())) {
      run.qrShown = true;
      run.qrUid = qr->UidText();
      run.qrTitle = qr->windowTitle();
      run.qrHadParent = qr->parentWidget() != nullptr;
      qr->reject();
    }
  });
  poll.start();
  open();
  QElapsedTimer waited;
  waited.start();
  while (busy && busy() && waited.elapsed() < 10000) QTest::qWait(5);
  poll.stop();
  return run;
}

// A right click at a point of the main window, through its platform window, as the
// desktop delivers it: the press that opens a context menu.
void RightClickAt(CQuillonDlg& dlg, QPoint pos) { QTest::mouseClick(dlg.windowHandle(), Qt::RightButton, {}, pos); }

// On the main window where no control is.
void RightClickWindow(CQuillonDlg& dlg) {
  for (int y = dlg.height() - 2; y > 0; y -= 3)
    for (int x = 2; x < dlg.width(); x += 7)
      if (dlg.childAt(x, y) == nullptr) return RightClickAt(dlg, QPoint(x, y));
  QFAIL("no free spot on the main window");
}

void RightClickRow(CQuillonDlg& dlg, int row) {
  CLineColorListCtrl& list = dlg.DeviceList();
  RightClickAt(dlg, list.viewport()->mapTo(&dlg, list.visualItemRect(list.item(row, col::kMac)).center()));
}

// The menu key: the desktop sends the focus widget a keyboard context-menu request
// whose position is not the current row (the offscreen platform has no such key).
void PressMenuKey(QWidget* focus) {
  const QPoint centre = focus->rect().center();
  QContextMenuEvent e(QContextMenuEvent::Keyboard, centre, focus->mapToGlobal(centre));
  QApplication::sendEvent(focus, &e);
}

}  // namespace

class ContextMenuTest : public QObject {
  Q_OBJECT

 private slots:
  void itemsAndTexts_data() {
    QTest::addColumn<QString>("language");
    QTest::addColumn<QStringList>("texts");
    // The device history comes after a separator, and the window's own commands after
    // another: the four keep their places.
    QTest::newRow("Chinese")
        << "0804"
        << QStringList{
               "视频预览",          "复制UID",     "复制MAC地址",      "显示UID二维码",       "", "设备记录", "",
               "按地址添加设备...", "探测地址...", "导出列表为CSV...", "导出所选设备为CSV..."};
    QTest::newRow("English") << "0409"
                             << QStringList{"Live view",
                                            "Copy UID",
                                            "Copy MAC address",
                                            "Show UID QR code",
                                            "",
                                            "Device history",
                                            "",
                                            "Add a device by address...",
                                            "Addresses to probe...",
                                            "Export the list to CSV...",
                                            "Export the selected devices to CSV..."};
  }
  void itemsAndTexts() {
    QFETCH(QString, language);
    QFETCH(QStringList, texts);
    LangDir lang;
    LanguageTable table;
    table.Load(language.toStdWString());
    Fixture f(table);
    f.Add(1, L"UID-1");
    const MenuRun run = RunMenu([&] { RightClickRow(f.dlg, 0); }, QString());
    QVERIFY(run.shown);
    QCOMPARE(run.commands,
             (QStringList{"32777", "32779", "32780", "32778", "", "32790", "", "32791", "32792", "32793", "32794"}));
    QCOMPARE(run.texts, texts);
  }

  void commandsActOnTheCurrentItem() {
    Fixture f;
    for (int n = 0; n < 3; ++n) f.Add(n, L"UID-" + std::to_wstring(n));
    f.MakeCurrent(1);

    MenuRun run = RunMenu([&] { RightClickRow(f.dlg, 1); }, "32779");
    QVERIFY(run.shown);
    QCOMPARE(f.dlg.CurrentItem(), 1);
    QCOMPARE(QGuiApplication::clipboard()->text(), QStringLiteral("UID-1"));

    run = RunMenu([&] { RightClickRow(f.dlg, 1); }, "32780");
    QCOMPARE(QGuiApplication::clipboard()->text(), QString::fromStdString(Mac(1)));

    // The QR code window: modal, on its own, without a caption, given the UID.
    run = RunMenu([&] { RightClickRow(f.dlg, 1); }, "32778");
    QVERIFY(run.qrShown);
    QCOMPARE(run.qrUid, std::string("UID-1"));
    QVERIFY(run.qrTitle.isEmpty());
    QVERIFY(!run.qrHadParent);

    // The current item is what counts, wherever the click that opened the menu was.
    f.MakeCurrent(2);
    run = RunMenu([&] { RightClickWindow(f.dlg); }, "32779");
    QVERIFY(run.shown);
    QCOMPARE(QGuiApplication::clipboard()->text(), QStringLiteral("UID-2"));
  }

  void guardStopsEveryCommand_data() {
    QTest::addColumn<bool>("emptyList");
    QTest::addColumn<QString>("command");
    for (const char* c : {"32777", "32778", "32779", "32780", "32790"}) {
      QTest::newRow(qPrintable(QStringLiteral("no adapter, %1").arg(c))) << false << QString(c);
      QTest::newRow(qPrintable(QStringLiteral("empty list, %1").arg(c))) << true << QString(c);
    }
  }
  void guardStopsEveryCommand() {
    QFETCH(bool, emptyList);
    QFETCH(QString, command);
    Fixture f;
    if (emptyList) {
      // Rows that came and went: the current item is now past the last row.
      f.Add(0, L"UID-0");
      f.MakeCurrent(0);
      f.Remove(0);
    } else {
      f.Add(0, L"UID-0");
      f.MakeCurrent(0);
      f.dlg.SetAdapterCount(0);
    }
    // The menu still shows; its commands do nothing.
    const MenuRun run = RunMenu([&] { RightClickWindow(f.dlg); }, command);
    QVERIFY(run.shown);
    QCOMPARE(run.commands.size(), 11);
    QVERIFY(!run.qrShown);
    QVERIFY(!run.historyShown);
    QCOMPARE(QGuiApplication::clipboard()->text(), kSentinel);
  }

  // The current item's changes from the ledger, newest first, and nobody else's; the
  // window says so when it has no ledger.
  void historyShowsTheCurrentDevicesChanges() {
    LangDir lang;
    LanguageTable table;
    table.Load(L"0409");
    Fixture f(table);
    for (int n = 0; n < 2; ++n) f.Add(n, L"UID-" + std::to_wstring(n));
    f.MakeCurrent(1);
    MenuRun run = RunMenu([&] { RightClickRow(f.dlg, 1); }, "32790");
    QVERIFY(run.historyShown);
    QCOMPARE(run.historyRows.size(), 0);

    QTemporaryDir dir;
    ledger::Opened opened = ledger::Open(dir.filePath("ledger.sqlite").toStdString(), {"bench-3", "", 5000});
    QVERIFY(opened.ledger);
    auto record = [&](int n, ledger::Operation op, ledger::Result result, const char* cause, const char* uidBefore = "",
                      const char* uidFile = "") {
      QTest::qWait(3);  // each its own millisecond: newest first is then one order
      ledger::Intent intent;
      intent.operation = op;
      intent.mac = Mac(n);
      intent.address = "127.0.0.1" + std::to_string(n);
      intent.firmwareBefore = "V1.0";
      intent.uid = uidBefore;
      intent.uidFile = uidFile;
      const ledger::Written w = opened.ledger->RecordIntent(intent);
      QVERIFY(w.ok());
      if (result != ledger::Result::Unknown) QVERIFY(opened.ledger->RecordOutcome(w.id, {result, cause, ""}).ok());
    };
    record(1, ops::Operation::Reboot, ledger::Result::Ok, "");
    record(0, ops::Operation::SyncTime, ledger::Result::Ok, "");
    record(1, ops::Operation::SetUid, ledger::Result::Unknown, "", "QZVN-OLD", "QZVN-000007-GIVEN.bin");
    record(1, ops::Operation::Osd, ledger::Result::Failed, "timed out");
    f.dlg.SetLedger(opened.ledger.get());
    QVERIFY(f.dlg.LedgerNote().isEmpty());
    run = RunMenu([&] { RightClickRow(f.dlg, 1); }, "32790", [&] { return f.dlg.DeviceWorkPending(); });
    QVERIFY(run.historyShown);
    QCOMPARE(run.historyTitle, QStringLiteral("History of ") + QString::fromStdString(Mac(1)));
    QCOMPARE(run.historyNote, QString());  // the file's rows are all there are
    QCOMPARE(run.historyRows.size(), 3);
    QVERIFY2(run.historyRows[0].contains("|bench-3|OSD|failed|timed out|V1.0|"), qPrintable(run.historyRows[0]));
    QVERIFY2(run.historyRows[1].contains("|UID|unknown outcome|"), qPrintable(run.historyRows[1]));
    // A UID change names the file given, not the UID the device held before.
    QVERIFY2(run.historyRows[1].contains("|QZVN-000007-GIVEN.bin") && !run.historyRows[1].contains("QZVN-OLD"),
             qPrintable(run.historyRows[1]));
    QVERIFY2(run.historyRows[2].contains("|reboot|done|"), qPrintable(run.historyRows[2]));
    f.dlg.SetLedger(nullptr);
    QCOMPARE(f.dlg.LedgerNote(), QStringLiteral("not recording"));
    QVERIFY(f.dlg.windowTitle().endsWith(QStringLiteral(" — not recording")));
  }

  // In Chinese, and from a server ledger whose server is out of reach: the rows come
  // from this station's spool, and the window says they are this station's only.
  void historyFromTheSpoolSaysItIsThisStationsOnly_data() {
    QTest::addColumn<QString>("language");
    QTest::addColumn<QString>("title");
    QTest::addColumn<QString>("note");
    QTest::addColumn<QStringList>("rows");  // what each row holds, newest first
    QTest::newRow("Chinese") << "0804" << QString::fromStdString(Mac(1)) + QStringLiteral(" 的记录")
                             << QStringLiteral("无法连接设备记录服务器：这里只显示本工作站的记录。")
                             << QStringList{"|line-4|UID|结果未知|", "|line-4|重启|成功|"};
    QTest::newRow("English") << "0409" << QStringLiteral("History of ") + QString::fromStdString(Mac(1))
                             << QStringLiteral(
                                    "The ledger's server cannot be reached: these are this station's records only.")
                             << QStringList{"|line-4|UID|unknown outcome|", "|line-4|reboot|done|"};
  }
  void historyFromTheSpoolSaysItIsThisStationsOnly() {
    QFETCH(QString, language);
    QFETCH(QString, title);
    QFETCH(QString, note);
    QFETCH(QStringList, rows);
    LangDir lang;
    LanguageTable table;
    table.Load(language.toStdWString());
    Fixture f(table);
    for (int n = 0; n < 2; ++n) f.Add(n, L"UID-" + std::to_wstring(n));
    f.MakeCurrent(1);
    QTemporaryDir dir;
    const std::string uri = "postgresql:///ledger?host=" + dir.filePath("no-server").toStdString();
    ledger::Opened opened = ledger::Open(uri, {"line-4", dir.filePath("spool.sqlite").toStdString(), 5000});
    QVERIFY(opened.ledger);
    for (ledger::Operation op : {ops::Operation::Reboot, ops::Operation::SetUid}) {
      QTest::qWait(3);  // each its own millisecond
      ledger::Intent intent;
      intent.operation = op;
      intent.mac = Mac(1);
      const ledger::Written w = opened.ledger->RecordIntent(intent);
      QVERIFY(w.ok());
      if (op == ops::Operation::Reboot) QVERIFY(opened.ledger->RecordOutcome(w.id, {ledger::Result::Ok, "", ""}).ok());
    }
    f.dlg.SetLedger(opened.ledger.get());
    const MenuRun run = RunMenu([&] { RightClickRow(f.dlg, 1); }, "32790", [&] { return f.dlg.DeviceWorkPending(); });
    QVERIFY(run.historyShown);
    QCOMPARE(run.historyTitle, title);
    QCOMPARE(run.historyNote, note);
    QCOMPARE(run.historyRows.size(), rows.size());
    for (int r = 0; r < rows.size(); ++r)
      QVERIFY2(run.historyRows[r].contains(rows[r]), qPrintable(run.historyRows[r]));
    f.dlg.SetLedger(nullptr);
  }

  void emptyUidCopiesEmptyTextAndShowsNoCode() {
    Fixture f;
    f.Add(0, L"");
    f.MakeCurrent(0);
    MenuRun run = RunMenu([&] { RightClickRow(f.dlg, 0); }, "32779");
    QVERIFY(run.shown);
    QCOMPARE(QGuiApplication::clipboard()->text(), QString());
    run = RunMenu([&] { RightClickRow(f.dlg, 0); }, "32778");
    QVERIFY(run.shown);
    QVERIFY(!run.qrShown);
    // The MAC is there all the same.
    run = RunMenu([&] { RightClickRow(f.dlg, 0); }, "32780");
    QCOMPARE(QGuiApplication::clipboard()->text(), QString::fromStdString(Mac(0)));
  }

  void commandsFollowTheRowThatTookTheIndex() {
    Fixture f;
    for (int n = 0; n < 4; ++n) f.Add(n, L"UID-" + std::to_wstring(n));
    f.MakeCurrent(2);
    f.Remove(2);  // device 3 moves up to row 2
    QCOMPARE(f.Cell(2, col::kMac), QString::fromStdString(Mac(3)));
    QCOMPARE(f.dlg.CurrentItem(), 2);
    MenuRun run = RunMenu([&] { RightClickWindow(f.dlg); }, "32780");
    QCOMPARE(QGuiApplication::clipboard()->text(), QString::fromStdString(Mac(3)));
    run = RunMenu([&] { RightClickWindow(f.dlg); }, "32778");
    QCOMPARE(run.qrUid, std::string("UID-3"));
  }

  // A UID that begins with a byte-order mark shows it, and the clipboard and the QR code
  // get it too: dropped, the UID would read as another device's.
  void leadingByteOrderMarkShowsAndStays() {
    Fixture f;
    const std::wstring uid = L"\uFEFFQZVN-123456-ABCDE";
    f.source->Put(Mac(0), Device(0, uid));
    f.Notify(DeviceUpdate::Added, Mac(0));
    QCOMPARE(f.Cell(0, col::kP2pUid), QStringLiteral("<U+FEFF>QZVN-123456-ABCDE"));
    f.MakeCurrent(0);
    RunMenu([&] { RightClickRow(f.dlg, 0); }, "32779");
    QCOMPARE(QGuiApplication::clipboard()->text().toUtf8().toStdString(), std::string("\xEF\xBB\xBFQZVN-123456-ABCDE"));
    const MenuRun run = RunMenu([&] { RightClickRow(f.dlg, 0); }, "32778");
    QCOMPARE(run.qrUid, std::string("\xEF\xBB\xBFQZVN-123456-ABCDE"));
  }

  // A device that claims an address no command may go to shows it named, and its row
  // holds no address: a reboot of it sends nothing, to this PC least of all.
  void refusedAddressShowsNamedAndHoldsNone() {
    Fixture f;
    DeviceRowTexts t = Device(0, L"UID-0");
    t.ipAddress = L"127.0.0.1";
    t.ipProblem = DeviceAddressProblem::Loopback;
    f.source->Put(Mac(0), t);
    f.Notify(DeviceUpdate::Added, Mac(0));
    QCOMPARE(f.Cell(0, col::kIp), QStringLiteral("127.0.0.1 (a loopback address: refused)"));
    QVERIFY(f.dlg.DeviceList().GetItemData(0, col::kIp).isEmpty());
    char endpoint[256];
    QCOMPARE(f.dlg.GetDeviceEndpoint(0, endpoint), 0);
    QCOMPARE(std::string(endpoint), std::string("http://:80/Service"));
  }

  // A device's texts with bidirectional controls and invisible characters: the list and
  // the history show them spelled out; the clipboard and the QR code get the UID itself.
  void hiddenCharactersShowButTheDataStaysAsSent() {
    Fixture f;
    const std::wstring uid = L"QZVN-\u202E123456-ABCDE\u200B";
    DeviceRowTexts t = Device(0, uid);
    t.firmwareVersion = L"\u202EFW\u202D1.0gpj.exe";
    t.serialNumber = L"SN\u2028-7";
    f.source->Put(Mac(0), t);
    f.Notify(DeviceUpdate::Added, Mac(0));
    f.Add(1, L"QZVN-123456-ABCDE");
    QCOMPARE(f.Cell(0, col::kP2pUid), QStringLiteral("QZVN-<U+202E>123456-ABCDE<U+200B>"));
    QCOMPARE(f.Cell(0, col::kFirmware), QStringLiteral("<U+202E>FW<U+202D>1.0gpj.exe"));
    QCOMPARE(f.Cell(0, col::kSerial), QStringLiteral("SN<U+2028>-7"));
    QCOMPARE(f.Cell(0, col::kIp), QStringLiteral("127.0.0.10"));
    // What the item itself would paint, and shows whole on hover.
    QCOMPARE(f.dlg.DeviceList().item(0, col::kP2pUid)->text(), f.Cell(0, col::kP2pUid));
    QCOMPARE(f.dlg.DeviceList().item(0, col::kP2pUid)->toolTip(), f.Cell(0, col::kP2pUid));
    QCOMPARE(f.Cell(1, col::kP2pUid), QStringLiteral("QZVN-123456-ABCDE"));

    f.MakeCurrent(0);
    MenuRun run = RunMenu([&] { RightClickRow(f.dlg, 0); }, "32779");
    QCOMPARE(QGuiApplication::clipboard()->text(), QString::fromStdWString(uid));
    run = RunMenu([&] { RightClickRow(f.dlg, 0); }, "32778");
    QVERIFY(run.qrShown);
    QCOMPARE(run.qrUid, QString::fromStdWString(uid).toStdString());

    QTemporaryDir dir;
    ledger::Opened opened = ledger::Open(dir.filePath("ledger.sqlite").toStdString(), {"bench\u202E-3", "", 5000});
    QVERIFY(opened.ledger);
    ledger::Intent intent;
    intent.operation = ops::Operation::Reboot;
    intent.mac = Mac(0);
    intent.address = "127.0.0.10";
    intent.firmwareBefore = QString::fromStdWString(t.firmwareVersion).toStdString();
    QVERIFY(opened.ledger->RecordIntent(intent).ok());
    f.dlg.SetLedger(opened.ledger.get());
    run = RunMenu([&] { RightClickRow(f.dlg, 0); }, "32790", [&] { return f.dlg.DeviceWorkPending(); });
    QVERIFY(run.historyShown);
    QCOMPARE(run.historyRows.size(), 1);
    QVERIFY2(run.historyRows[0].contains("|bench<U+202E>-3|"), qPrintable(run.historyRows[0]));
    QVERIFY2(run.historyRows[0].contains("|<U+202E>FW<U+202D>1.0gpj.exe|"), qPrintable(run.historyRows[0]));
    // A change from the window goes on record with the firmware the device sent.
    QTest::mouseClick(static_cast<QPushButton*>(f.dlg.Control(main_window::kReboot)), Qt::LeftButton);
    QTRY_VERIFY_WITH_TIMEOUT(!f.dlg.DeviceWorkPending(), 10000);
    const auto rows = opened.ledger->History({}).rows;
    QCOMPARE(rows.size(), std::size_t(2));
    QCOMPARE(QString::fromStdString(rows[0].intent.firmwareBefore), QString::fromStdWString(t.firmwareVersion));
    f.dlg.SetLedger(nullptr);
  }

  // A UID longer than a QR code of the window holds: no window with a cut code, and the
  // operator is told why.
  void tooLongUidShowsNoCodeAndSaysWhy() {
    LangDir lang;
    LanguageTable table;
    table.Load(L"0409");
    Fixture f(table);
    f.Add(0, std::wstring(255, L'U'));
    f.Add(1, std::wstring(254, L'U') + L"\u00e9");  // 256 bytes of UTF-8
    f.MakeCurrent(0);
    MenuRun run = RunMenu([&] { RightClickRow(f.dlg, 0); }, "32778");
    QVERIFY(run.qrShown);
    QCOMPARE(run.qrUid.size(), std::size_t(255));
    QVERIFY(f.prompt.Calls().empty());
    f.MakeCurrent(1);
    run = RunMenu([&] { RightClickRow(f.dlg, 1); }, "32778");
    QVERIFY(!run.qrShown);
    const auto calls = f.prompt.Calls();
    QCOMPARE(calls.size(), std::size_t(1));
    QVERIFY(calls[0].kind == FakePrompt::Kind::Warn);
    QCOMPARE(QString::fromStdWString(calls[0].text),
             QStringLiteral("This UID is 256 bytes long; a UID's QR code holds at most 255 bytes. No code is shown, "
                            "so that none scans as another UID."));
  }

  void menuKeyOpensAtTheCurrentRow() {
    Fixture f;
    for (int n = 0; n < 5; ++n) f.Add(n, L"UID-" + std::to_wstring(n));
    f.MakeCurrent(3);
    CLineColorListCtrl& list = f.dlg.DeviceList();
    list.setFocus();
    const QRect cell = list.visualRect(list.model()->index(3, 0));
    const QPoint expected = list.viewport()->mapToGlobal(cell.bottomLeft());
    const MenuRun run = RunMenu([&] { PressMenuKey(&list); }, "32779");
    QVERIFY(run.shown);
    QCOMPARE(run.position, expected);
    QCOMPARE(QGuiApplication::clipboard()->text(), QStringLiteral("UID-3"));
  }
};

QTEST_MAIN(ContextMenuTest)
#include "context_menu_test.moc"
