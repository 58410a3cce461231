// The main window under the offscreen platform: template geometry and layout,
// texts from the language files, the device list fed from a fake table through
// worker threads, selection, and shutdown with a waiting worker.
#include <QApplication>
#include <QHeaderView>
#include <QHelpEvent>
#include <QLabel>
#include <QMessageBox>
#include <QMouseEvent>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>
#include <QToolTip>
#include <QTranslator>
#include <algorithm>
#include <unistd.h>

#include "app/main_window_template.h"
#include "app/quillon_dlg.h"
#include "core/text_ids.h"
#include "devicelist/ui/device_list_view.h"
#include "fake_device_source.h"
#include "lang_dir.h"
#include "platform/fake_prompt.h"
#include "platform/ui/qt_prompt.h"

using namespace main_window;
namespace col = device_column;

namespace {

// Turns a template rectangle into a QRect so that both sides of a geometry comparison have one
// type. The last two numbers are a width and a height, not a corner.
QRect Q(const DlgRect& r) { return QRect(r.x, r.y, r.w, r.h); }

// What the desktop delivers for a double click: press, release, double click, release.
void RealDoubleClick(QWidget* w, QPoint pos) {
  const QPointF local(pos), global(w->mapToGlobal(pos));
  // The second press of a real double click arrives as the double-click event itself and is still
  // followed by its own release, so a widget that counts releases sees two.
  const QEvent::Type types[] = {QEvent::MouseButtonPress, QEvent::MouseButtonRelease, QEvent::MouseButtonDblClick,
                                QEvent::MouseButtonRelease};
  for (QEvent::Type t : types) {
    // This is the button state after the event: on a release the left button is already up,
    // although it stays the button that caused the event.
    const Qt::MouseButtons held = t == QEvent::MouseButtonRelease ? Qt::NoButton : Qt::LeftButton;
    QMouseEvent e(t, local, local, global, Qt::LeftButton, held, Qt::NoModifier);
    // The event is delivered directly, not queued, so its effects are in place when the function
    // returns.
    QApplication::sendEvent(w, &e);
  }
}

// A window over a fake table, with no language file unless one is loaded.
struct Fixture {
  // Members are initialised in the order they are declared, not in the order written here. The
  // window takes the texts, the prompt and the source pointer, so it must stay the last member; it
  // is then also destroyed first, while the texts and the prompt still exist.
  explicit Fixture(const LanguageTable& t = LanguageTable())
      : texts(t), source(new FakeDeviceSource), dlg(texts, prompt, std::unique_ptr<DeviceSource>(source)) {}
  LanguageTable texts;
  FakePrompt prompt;
  FakeDeviceSource* source;  // owned by the window
  CQuillonDlg dlg;

  // One notification through a worker thread that waits for the window.
  void Notify(DeviceUpdate what, const std::string& key) {
    std::atomic<bool> done{false};
    source->NotifyFromWorker(what, key, done);
    // The macro runs the event loop while it polls. The worker is blocked until the window's
    // thread has handled its notification, so a wait without event processing would only run into
    // the timeout.
    QTRY_VERIFY_WITH_TIMEOUT(done.load(), 5000);
  }
  void Add(const std::string& key, DeviceRowTexts row) {
    // The record must be in the table before the notification goes out: the window looks it up by
    // key, and an update without a record ends in the program-fault message.
    source->Put(key, std::move(row));
    Notify(DeviceUpdate::Added, key);
  }
  QString Cell(int row, int column) { return dlg.DeviceList().GetItemText(row, column); }
  int Warnings(const std::wstring& text) {
    int n = 0;
    // Each match adds 1 to the sum. Only warnings with exactly this text count, so a caller that
    // must rule out other messages also checks the number of calls.
    for (const auto& c : prompt.Calls()) n += c.kind == FakePrompt::Kind::Warn && c.text == text;
    return n;
  }
};

}  // namespace

// Qt Test runs the private slots in turn, with initTestCase first, and a failure there keeps the
// others from running. Tests that need a window build their own, so rows and selections do not
// pass from one test to the next. A slot ending in _data supplies the rows for the slot of the
// same name.
class MainWindowTest : public QObject {
  Q_OBJECT

 private slots:
  // Row clicks ask the rows' addresses for their SD cards: never from the machine's
  // own network.
  void initTestCase() {
    // readlink does not write a terminating zero. The buffers start zeroed and one byte is held
    // back from each call, so the strings always end.
    char self[64] = {}, init[64] = {};
    QVERIFY(readlink("/proc/self/ns/net", self, sizeof self - 1) > 0);
    // Two processes share a network namespace when these links read the same. An ordinary user may
    // be refused the link of process 1; the comparison is then left out.
    if (readlink("/proc/1/ns/net", init, sizeof init - 1) > 0)
      QVERIFY2(std::string(self) != init, "run this only through tools/netns-run");
  }

  void templateGeometry() {
    Fixture f;
    f.dlg.show();
    const DialogBaseUnits u = f.dlg.BaseUnits();
    // Guards the comparisons below: the expected pixels are worked out from the window's own
    // units, so the test does not depend on the font, but units of zero would make those sizes
    // meaningless.
    QVERIFY(u.cx > 0 && u.cy > 0);
    QCOMPARE(f.dlg.size(), QSize(DlgToPixelsX(kWidthUnits, u), DlgToPixelsY(kHeightUnits, u)));
    QCOMPARE(f.dlg.windowTitle(), QStringLiteral("Sorbeck"));
    QVERIFY(!f.dlg.windowIcon().isNull());
    for (const ControlSpec& c : kControls) {
      QWidget* w = f.dlg.Control(c.id);
      // isVisible holds only once the window itself is shown, hence the show() above. A missing
      // control fails here with its number instead of being dereferenced in the next line.
      QVERIFY2(w && w->isVisible(), qPrintable(QString::number(c.id)));
      QCOMPARE(w->geometry(), Q(MapDialogRect(c.rect, u)));
    }
    auto* speaker = qobject_cast<QPushButton*>(f.dlg.Control(kSpeaker));
    QVERIFY(!speaker->icon().isNull());
    QCOMPARE(speaker->iconSize(), QSize(36, 36));
    QVERIFY(f.source->started);
  }

  // The changes are in dialog units, because the pixels per unit are known only once a window
  // exists. Negative values check that the controls also follow inwards when the window shrinks.
  void layoutAfterResize_data() {
    QTest::addColumn<int>("dxUnits");
    QTest::addColumn<int>("dyUnits");
    // clang-format off
    QTest::newRow("100 units wider") << 100 << 0;
    QTest::newRow("wider and taller") << 100 << 40;
    QTest::newRow("smaller than the template") << -60 << -30;
    // clang-format on
  }
  void layoutAfterResize() {
    QFETCH(int, dxUnits);
    QFETCH(int, dyUnits);
    Fixture f;
    f.dlg.show();
    const DialogBaseUnits u = f.dlg.BaseUnits();
    const QSize start = f.dlg.size();
    const int dW = DlgToPixelsX(dxUnits, u), dH = DlgToPixelsY(dyUnits, u);
    f.dlg.resize(start.width() + dW, start.height() + dH);
    // Makes sure that the resize was granted in full. If a minimum size held the window back, the
    // expected positions below would be computed from a change that never happened.
    QCOMPARE(f.dlg.size(), QSize(start.width() + dW, start.height() + dH));
    for (const ControlSpec& c : kControls) {
      const QRect r0 = Q(MapDialogRect(c.rect, u));
      QRect want = r0;
      // Each case says which edges a control follows. If the window grows by 150 pixels in width
      // and 40 in height, kSetUid moves 150 right, kReboot moves 40 down and kDeviceList keeps its
      // corner but gets 150 wider and 40 taller. A control without a case must stay where the
      // template puts it.
      switch (c.id) {
        case kUpgrade:
        case kSyncTime:
        case kEncoding:
        case kOsd:
        case kSetUid: want.translate(dW, 0); break;
        case kDeviceList: want.setSize(r0.size() + QSize(dW, dH)); break;
        case kHint:
        case kRefreshList:
        case kReboot:
        case kSimpleRestore:
        case kSpeaker:
        case kSdLabel:
        case kSdInfo: want.translate(0, dH); break;
        case kRefreshWifi: want.translate(dW, dH); break;
        // This list combines both behaviours: it moves with the right edge at an unchanged width
        // and stretches with the bottom edge.
        case kWifiList:
          want.translate(dW, 0);
          want.setHeight(r0.height() + dH);
          break;
      }
      QCOMPARE(f.dlg.Control(c.id)->geometry(), want);
    }
  }

  // Escape ends the dialog as rejected, and the source must already be stopped when the key press
  // returns, with no further event processing.
  void escapeEndsTheWindow() {
    Fixture f;
    f.dlg.show();
    QTest::keyClick(&f.dlg, Qt::Key_Escape);
    QVERIFY(!f.dlg.isVisible());
    QCOMPARE(f.dlg.result(), int(QDialog::Rejected));
    QVERIFY(f.source->stopped);
  }

  // Return typed in the list closes the dialog as accepted, which is what tells it apart from
  // Escape.
  void enterOnTheListEndsTheWindow() {
    Fixture f;
    f.dlg.show();
    f.dlg.activateWindow();
    f.dlg.DeviceList().setFocus();
    QTest::keyClick(&f.dlg.DeviceList(), Qt::Key_Return);
    QVERIFY(!f.dlg.isVisible());
    QCOMPARE(f.dlg.result(), int(QDialog::Accepted));
  }

  void enterOnAButtonPressesIt() {
    Fixture f;
    f.dlg.show();
    auto* b = qobject_cast<QPushButton*>(f.dlg.Control(kRefreshList));
    QSignalSpy clicked(b, &QPushButton::clicked);
    b->setFocus();
    QTest::keyClick(b, Qt::Key_Return);
    // One click and a window that stays open together show that Return went to the focused button
    // and did not also accept the dialog.
    QCOMPARE(clicked.count(), 1);
    QVERIFY(f.dlg.isVisible());  // 1022 does nothing
  }

  void closeBoxEndsTheWindow() {
    Fixture f;
    f.dlg.show();
    QVERIFY(f.dlg.close());
    QVERIFY(!f.dlg.isVisible());
    QVERIFY(f.source->stopped);
  }

  // The 0407 row expects the same strings as the 0409 row, which is how the fallback shows.
  void textsFromTheLanguageFiles_data() {
    QTest::addColumn<QString>("userLanguage");
    QTest::addColumn<QString>("reboot");
    QTest::addColumn<QString>("macHeading");
    QTest::addColumn<QString>("onlineHeading");
    QTest::addColumn<QString>("ssidHeading");
    QTest::addColumn<QString>("signalHeading");
    QTest::addColumn<QString>("hint");
    // clang-format off
    QTest::newRow("Chinese") << "0804" << "重启设备" << "Mac地址" << "在线时长" << "SSID"
                             << "信号强度" << "右键可选择视频预览，打开浏览器操作！";
    QTest::newRow("English") << "0409" << "Reboot" << "MAC address" << "Online time" << "SSID"
                             << "Signal" << "Right-click a device for live view.";
    QTest::newRow("German falls back to English") << "0407" << "Reboot" << "MAC address"
                                                  << "Online time" << "SSID" << "Signal"
                                                  << "Right-click a device for live view.";
    // clang-format on
  }
  void textsFromTheLanguageFiles() {
    QFETCH(QString, userLanguage);
    LangDir dir;
    LanguageTable texts;
    texts.Load(userLanguage.toStdWString());
    Fixture f(texts);
    // QFETCH declares a local variable named after the column. Wrapping it in a lambda that is
    // called at once keeps that name in its own scope and turns the fetched value into an
    // expression for the comparison. The checks below use the same form.
    QCOMPARE(qobject_cast<QPushButton*>(f.dlg.Control(kReboot))->text(), [&] {
      QFETCH(QString, reboot);
      return reboot;
    }());
    QCOMPARE(qobject_cast<QLabel*>(f.dlg.Control(kHint))->text(), [&] {
      QFETCH(QString, hint);
      return hint;
    }());
    QCOMPARE(f.dlg.DeviceList().horizontalHeaderItem(col::kMac)->text(), [&] {
      QFETCH(QString, macHeading);
      return macHeading;
    }());
    QCOMPARE(f.dlg.DeviceList().horizontalHeaderItem(col::kOnlineTime)->text(), [&] {
      QFETCH(QString, onlineHeading);
      return onlineHeading;
    }());
    QCOMPARE(f.dlg.WifiList().horizontalHeaderItem(0)->text(), [&] {
      QFETCH(QString, ssidHeading);
      return ssidHeading;
    }());
    QCOMPARE(f.dlg.WifiList().horizontalHeaderItem(1)->text(), [&] {
      QFETCH(QString, signalHeading);
      return signalHeading;
    }());
    QCOMPARE(f.dlg.windowTitle(), QStringLiteral("Sorbeck"));
    // Every control the window names gets its text.
    for (int id : text_ids::kMainWindowControls) {
      QWidget* w = f.dlg.Control(id);
      // The ids in this list must belong to push buttons or labels. An id of any other widget type
      // needs a branch of its own, since the second cast would give null.
      const QString t =
          qobject_cast<QPushButton*>(w) ? qobject_cast<QPushButton*>(w)->text() : qobject_cast<QLabel*>(w)->text();
      QVERIFY2(!t.isEmpty(), qPrintable(QString::number(id)));
    }
  }

  void blankTextsWithoutALanguageFile() {
    Fixture f;
    for (int id : text_ids::kMainWindowControls) {
      QWidget* w = f.dlg.Control(id);
      const QString t =
          qobject_cast<QPushButton*>(w) ? qobject_cast<QPushButton*>(w)->text() : qobject_cast<QLabel*>(w)->text();
      QVERIFY2(t.isEmpty(), qPrintable(QString::number(id)));
    }
    for (int c = 0; c < col::kCount; ++c) QVERIFY(f.dlg.DeviceList().horizontalHeaderItem(c)->text().isEmpty());
    // The title does not come from the language table, so it is there even when the headings and
    // the controls are blank.
    QCOMPARE(f.dlg.windowTitle(), QStringLiteral("Sorbeck"));
    // Rows still fill.
    f.Add("00:11:22:33:44:55", Row(17, L"10.0.0.2", L"tuya"));
    QCOMPARE(f.Cell(0, col::kIp), QStringLiteral("10.0.0.2"));
  }

  void columnsWidthsAndAlignments() {
    Fixture f;
    CLineColorListCtrl& list = f.dlg.DeviceList();
    QCOMPARE(list.columnCount(), 14);
    // A width of 0 keeps a column in the model without showing it. What can be seen is the row
    // number, online time, MAC, UID, IP address and firmware.
    const int widths[14] = {58, 100, 140, 0, 0, 0, 0, 0, 0, 0, 180, 140, 140, 0};
    const Qt::Alignment h[14] = {Qt::AlignHCenter, Qt::AlignHCenter, Qt::AlignHCenter, Qt::AlignLeft,  Qt::AlignRight,
                                 Qt::AlignRight,   Qt::AlignRight,   Qt::AlignRight,   Qt::AlignRight, Qt::AlignLeft,
                                 Qt::AlignLeft,    Qt::AlignRight,   Qt::AlignRight,   Qt::AlignLeft};
    // The alignment is stored in the cells, so a row is needed before it can be read.
    f.Add("00:11:22:33:44:55", Row(17, L"10.0.0.2", L"tuya"));
    for (int c = 0; c < 14; ++c) {
      QCOMPARE(list.horizontalHeader()->sectionSize(c), widths[c]);
      // A cell's alignment also carries a vertical part, which the mask removes before the
      // comparison.
      QCOMPARE(Qt::Alignment(list.item(0, c)->textAlignment()) & Qt::AlignHorizontal_Mask, h[c]);
    }
    QVERIFY(list.showGrid());
    QCOMPARE(f.dlg.WifiList().columnCount(), 2);
    QCOMPARE(f.dlg.WifiList().horizontalHeader()->sectionSize(0), 138);
    QCOMPARE(f.dlg.WifiList().horizontalHeader()->sectionSize(1), 60);
  }

  void rowsFillChangeAndEmpty() {
    Fixture f;
    DeviceRowTexts a = Row(17, L"10.0.0.2", L"ZWP2P");
    f.Add("00:11:22:33:44:01", a);
    f.Add("00:11:22:33:44:02", Row(17, L"10.0.0.3", nullptr));
    QCOMPARE(f.dlg.DeviceList().GetItemCount(), 2);
    // The index is the column number: the row number in 0, the key in 2, the P2P name in 9 and the
    // address in 11. Columns 7 and 8 are filled when the row is added and are not written again by
    // a change.
    const QString expect[14] = {
        "0",  "01:02:05", "00:11:22:33:44:01", "SN-10.0.0.2", "255.255.255.0", "10.0.0.254", "1", "Unknow",
        "80", "ZWP2P",    "UID-0000000001",    "10.0.0.2",    "V1.2.3",        "IPC"};
    for (int c = 0; c < 14; ++c) QCOMPARE(f.Cell(0, c), expect[c]);
    QCOMPARE(f.Cell(1, col::kP2pType), QString());  // no name for another P2P type

    // A change rewrites the record's columns and leaves 0, 7 and 8 alone.
    f.dlg.DeviceList().SetItemText(0, col::kStatus, "edited");
    a.ipAddress = L"10.0.0.9";
    a.uptime = L"00:00:07";
    f.source->Put("00:11:22:33:44:01", a);
    f.Notify(DeviceUpdate::Changed, "00:11:22:33:44:01");
    QCOMPARE(f.Cell(0, col::kIp), QStringLiteral("10.0.0.9"));
    QCOMPARE(f.Cell(0, col::kOnlineTime), QStringLiteral("00:00:07"));
    QCOMPARE(f.Cell(0, col::kStatus), QStringLiteral("edited"));
    QCOMPARE(f.Cell(0, col::kRowNumber), QStringLiteral("0"));

    f.Notify(DeviceUpdate::Removed, "00:11:22:33:44:01");
    f.Notify(DeviceUpdate::Removed, "00:11:22:33:44:02");
    QCOMPARE(f.dlg.DeviceList().GetItemCount(), 0);
    QVERIFY(f.prompt.Calls().empty());
  }

  // A row's number is the count of rows at the moment it was added, and it is not revised. Rows 0,
  // 1 and 2 lose the middle one and keep \"0\" and \"2\"; the next row is added when two are
  // present and gets \"2\" as well. The number therefore does not identify a device; the MAC does.
  void rowNumbersAreNotRenumbered() {
    Fixture f;
    for (int i = 0; i < 3; ++i) f.Add("aa:00:00:00:00:0" + std::to_string(i), Row(17, L"10.0.0.1", nullptr));
    f.Notify(DeviceUpdate::Removed, "aa:00:00:00:00:01");
    f.Notify(DeviceUpdate::Removed, "ff:ff:ff:ff:ff:ff");  // no such row: nothing
    f.Add("aa:00:00:00:00:09", Row(17, L"10.0.0.1", nullptr));
    QCOMPARE(f.dlg.DeviceList().GetItemCount(), 3);
    QCOMPARE(f.Cell(0, col::kRowNumber), QStringLiteral("0"));
    QCOMPARE(f.Cell(1, col::kRowNumber), QStringLiteral("2"));
    QCOMPARE(f.Cell(2, col::kRowNumber), QStringLiteral("2"));
    QCOMPARE(f.Cell(2, col::kMac), QStringLiteral("aa:00:00:00:00:09"));
  }

  void kindOneShowsNoneUntilAChange() {
    Fixture f;
    f.Add("00:00:00:00:00:01", Row(1, L"10.0.0.5", L"tuya"));
    QCOMPARE(f.Cell(0, col::kP2pType), QStringLiteral("none"));
    // The record is the same as when the row was added, so the new text comes from the change path
    // alone: adding a kind-1 row writes \"none\", while a change writes the name from the record.
    f.Notify(DeviceUpdate::Changed, "00:00:00:00:00:01");
    QCOMPARE(f.Cell(0, col::kP2pType), QStringLiteral("tuya"));
    // A change with no name keeps what the column had.
    f.source->Put("00:00:00:00:00:01", Row(1, L"10.0.0.5", nullptr));
    f.Notify(DeviceUpdate::Changed, "00:00:00:00:00:01");
    QCOMPARE(f.Cell(0, col::kP2pType), QStringLiteral("tuya"));
  }

  // Kind 2 stands for a kind that is neither 1 nor 17: the row is still added, but the columns
  // filled from the rest of the record stay empty.
  void anotherKindGetsOnlyNumberMacAndType() {
    Fixture f;
    f.Add("00:00:00:00:00:07", Row(2, L"10.0.0.7", L"tuya"));
    QCOMPARE(f.Cell(0, col::kRowNumber), QStringLiteral("0"));
    QCOMPARE(f.Cell(0, col::kMac), QStringLiteral("00:00:00:00:00:07"));
    QCOMPARE(f.Cell(0, col::kDeviceType), QStringLiteral("IPC"));
    QCOMPARE(f.Cell(0, col::kIp), QString());
    QCOMPARE(f.Cell(0, col::kStatus), QString());
  }

  void vanishedRecordShowsProgramFault() {
    Fixture f;
    f.Add("00:00:00:00:00:01", Row(17, L"10.0.0.5", nullptr));
    f.source->Erase("00:00:00:00:00:01");
    // The handler is called directly because a notification through a worker does not hand back
    // its result. A known row whose record is gone and a new key without a record both give -1 and
    // one message each; no row is added and the old one keeps its texts.
    QCOMPARE(f.dlg.HandleDeviceUpdate(DeviceUpdate::Changed, "00:00:00:00:00:01"), -1);
    QCOMPARE(f.dlg.HandleDeviceUpdate(DeviceUpdate::Added, "00:00:00:00:00:02"), -1);
    QCOMPARE(f.Warnings(L"程序异常"), 2);
    QCOMPARE(f.dlg.DeviceList().GetItemCount(), 1);
    QCOMPARE(f.Cell(0, col::kIp), QStringLiteral("10.0.0.5"));
  }

  void noSelectionShowsTheMessageOnce() {
    LangDir dir;
    LanguageTable texts;
    texts.Load(L"0804");
    Fixture f(texts);
    f.Add("00:00:00:00:00:01", Row(17, L"10.0.0.5", nullptr));
    // The vector starts with a leftover value so that the test can tell a cleared result from one
    // that was never touched.
    std::vector<int> rows{7};
    QCOMPARE(f.dlg.CollectSelectedRows(rows), -44);
    QVERIFY(rows.empty());
    // Counting all calls, and not only the matching warnings, rules out a second message of any
    // other kind.
    QCOMPARE(f.prompt.Calls().size(), size_t(1));
    QCOMPARE(f.Warnings(L"请选择设备"), 1);
  }

  void ticksSelectRowsInAscendingOrder() {
    Fixture f;
    f.dlg.show();
    for (int i = 0; i < 6; ++i)
      f.Add("bb:00:00:00:00:0" + std::to_string(i), Row(17, L"10.0.0." + std::to_wstring(i + 1), nullptr));
    CLineColorListCtrl& list = f.dlg.DeviceList();
    // Click the tick boxes of rows 2, 0 and 5, in that order.
    for (int row : {2, 0, 5}) {
      QStyleOptionViewItem opt;
      opt.initFrom(&list);
      opt.rect = list.visualItemRect(list.item(row, 0));
      // The style reserves room for a tick box only when this flag is set; without it the
      // rectangle asked for below would be empty and the click would miss the box.
      opt.features |= QStyleOptionViewItem::HasCheckIndicator;
      const QRect box = list.style()->subElementRect(QStyle::SE_ItemViewItemCheckIndicator, &opt, &list);
      // Mouse events of an item view go to its viewport, and the rectangles used here are in
      // viewport coordinates.
      QTest::mouseClick(list.viewport(), Qt::LeftButton, {}, box.center());
      QCOMPARE(f.dlg.CurrentItem(), row);
    }
    std::vector<int> rows;
    QCOMPARE(f.dlg.CollectSelectedRows(rows), 0);
    // The rows come back in list order, 0, 2, 5, although they were ticked as 2, 0, 5.
    QCOMPARE(rows, (std::vector<int>{0, 2, 5}));
    for (int r = 0; r < 6; ++r) QCOMPARE(list.IsRowChecked(r), r == 0 || r == 2 || r == 5);
    QVERIFY(f.prompt.Calls().empty());

    // Unticking row 5 deselects it; the current item stays 5.
    list.SetRowSelected(5, false);
    QVERIFY(!list.IsRowChecked(5));
    QCOMPARE(f.dlg.CurrentItem(), 5);
    // A plain click on a row's text selects that row alone and ticks it.
    QTest::mouseClick(list.viewport(), Qt::LeftButton, {}, list.visualItemRect(list.item(3, col::kMac)).center());
    // The plain click replaces the earlier selection of rows 0 and 2, and the ticks follow the
    // selection.
    QCOMPARE(list.SelectedRows(), (std::vector<int>{3}));
    QCOMPARE(list.IsRowChecked(3), true);
    QCOMPARE(list.IsRowChecked(0), false);
    QCOMPARE(f.dlg.CurrentItem(), 3);
    QCOMPARE(f.dlg.FocusedRow(), 3);
    // The current item is kept when its row goes.
    f.Notify(DeviceUpdate::Removed, "bb:00:00:00:00:03");
    // The current item is a bare row index, so after the removal the same 3 refers to the device
    // that was in row 4 before.
    QCOMPARE(f.dlg.CurrentItem(), 3);
  }

  void clickHooksGiveTheRowOrMinusOne() {
    Fixture f;
    f.dlg.show();
    f.Add("00:00:00:00:00:01", Row(17, L"10.0.0.5", nullptr, L""));  // no UID: no preview opens
    CLineColorListCtrl& list = f.dlg.DeviceList();
    QSignalSpy clicks(&list, &CLineColorListCtrl::ItemClicked);
    QSignalSpy doubles(&list, &CLineColorListCtrl::ItemDoubleClicked);
    QTest::mouseClick(list.viewport(), Qt::LeftButton, {}, list.visualItemRect(list.item(0, col::kMac)).center());
    // This point lies just above the bottom of the viewport, below the only row, so the hook
    // reports -1.
    QTest::mouseClick(list.viewport(), Qt::LeftButton, {}, QPoint(5, list.viewport()->height() - 5));
    QTest::mouseDClick(list.viewport(), Qt::LeftButton, {}, list.visualItemRect(list.item(0, col::kMac)).center());
    // The two clicks are the one on the row and the one below it; mouseDClick adds a double click
    // but no click.
    QCOMPARE(clicks.count(), 2);
    QCOMPARE(clicks.at(0).at(0).toInt(), 0);
    QCOMPARE(clicks.at(1).at(0).toInt(), -1);
    QCOMPARE(doubles.count(), 1);
    QCOMPARE(doubles.at(0).at(0).toInt(), 0);
  }

  // A plain click on a row that is already selected makes it the current item.
  void currentItemFollowsAClickOnASelectedRow() {
    Fixture f;
    f.dlg.show();
    for (int i = 0; i < 6; ++i)
      f.Add("cc:00:00:00:00:0" + std::to_string(i), Row(17, L"10.0.0." + std::to_wstring(i + 1), nullptr));
    CLineColorListCtrl& list = f.dlg.DeviceList();
    auto at = [&](int row) { return list.visualItemRect(list.item(row, col::kMac)).center(); };
    QTest::mouseClick(list.viewport(), Qt::LeftButton, {}, at(0));
    QTest::mouseClick(list.viewport(), Qt::LeftButton, Qt::ControlModifier, at(2));
    QTest::mouseClick(list.viewport(), Qt::LeftButton, Qt::ControlModifier, at(5));
    QCOMPARE(list.SelectedRows(), (std::vector<int>{0, 2, 5}));
    QCOMPARE(f.dlg.CurrentItem(), 5);
    // Row 2 is selected before and after this click, so its own selection state does not change. A
    // current item that followed only newly selected rows would stay at 5.
    QTest::mouseClick(list.viewport(), Qt::LeftButton, {}, at(2));
    QCOMPARE(list.SelectedRows(), (std::vector<int>{2}));
    QCOMPARE(f.dlg.FocusedRow(), 2);
    QCOMPARE(f.dlg.CurrentItem(), 2);
    // Ctrl-click that deselects a row moves the focus there but not the current item.
    QTest::mouseClick(list.viewport(), Qt::LeftButton, Qt::ControlModifier, at(2));
    QVERIFY(list.SelectedRows().empty());
    QCOMPARE(f.dlg.CurrentItem(), 2);
    // The keyboard: focus moved onto a selected row with Ctrl+arrows and Space.
    QTest::mouseClick(list.viewport(), Qt::LeftButton, {}, at(4));
    QTest::mouseClick(list.viewport(), Qt::LeftButton, Qt::ControlModifier, at(1));
    QCOMPARE(f.dlg.CurrentItem(), 1);
    list.setFocus();
    // Ctrl+Down moves the focus from row 1 to row 4 and leaves the selection of rows 1 and 4
    // alone. Arriving on a selected row is enough to make it the current item.
    for (int i = 0; i < 3; ++i) QTest::keyClick(&list, Qt::Key_Down, Qt::ControlModifier);
    QCOMPARE(f.dlg.FocusedRow(), 4);
    QCOMPARE(f.dlg.CurrentItem(), 4);
  }

  // The desktop's sequence for a double click: press, release, double click, release.
  void doubleClickIsOneClickAndOneDoubleClick() {
    Fixture f;
    f.dlg.show();
    // No UID: the double click's preview does not qualify and opens nothing.
    f.Add("00:00:00:00:00:01", Row(17, L"10.0.0.5", nullptr, L""));
    CLineColorListCtrl& list = f.dlg.DeviceList();
    QSignalSpy clicks(&list, &CLineColorListCtrl::ItemClicked);
    QSignalSpy doubles(&list, &CLineColorListCtrl::ItemDoubleClicked);
    RealDoubleClick(list.viewport(), list.visualItemRect(list.item(0, col::kMac)).center());
    // The first press and release make the one click. The release that follows the double click
    // must not be counted as another.
    QCOMPARE(clicks.count(), 1);
    QCOMPARE(clicks.at(0).at(0).toInt(), 0);
    QCOMPARE(doubles.count(), 1);
    QCOMPARE(doubles.at(0).at(0).toInt(), 0);
    // And the next single click is a click again.
    QTest::mouseClick(list.viewport(), Qt::LeftButton, {}, list.visualItemRect(list.item(0, col::kMac)).center());
    // Whatever the list keeps in order to ignore that last release must be cleared again, or this
    // click would be lost.
    QCOMPARE(clicks.count(), 2);
  }

  // Right of the last column, at a row's height, nothing is hit.
  void clickBesideTheLastColumnHitsNoRow() {
    Fixture f;
    f.dlg.show();
    // The visible columns take 758 pixels together, so this width leaves empty space to the right
    // of them.
    f.dlg.resize(2400, f.dlg.height());
    f.Add("00:00:00:00:00:01", Row(17, L"10.0.0.5", nullptr));
    CLineColorListCtrl& list = f.dlg.DeviceList();
    // Firmware is the last column with a width; the device type after it is 0 pixels wide.
    const QRect last = list.visualItemRect(list.item(0, col::kFirmware));
    const QPoint beside(list.viewport()->width() - 5, last.center().y());
    QVERIFY(beside.x() > last.right());
    QSignalSpy clicks(&list, &CLineColorListCtrl::ItemClicked);
    QSignalSpy doubles(&list, &CLineColorListCtrl::ItemDoubleClicked);
    QTest::mouseClick(list.viewport(), Qt::LeftButton, {}, beside);
    RealDoubleClick(list.viewport(), beside);
    // The single click and the first half of the double click give one report each, and all
    // reports carry -1.
    QCOMPARE(clicks.count(), 2);
    QCOMPARE(clicks.at(0).at(0).toInt(), -1);
    QCOMPARE(clicks.at(1).at(0).toInt(), -1);
    QCOMPARE(doubles.count(), 1);
    QCOMPARE(doubles.at(0).at(0).toInt(), -1);
  }

  // The focused row carries one frame across all its columns, also while a button has
  // the keyboard.
  void focusedRowIsFramed() {
    Fixture f;
    f.dlg.show();
    for (int i = 0; i < 3; ++i)
      f.Add("dd:00:00:00:00:0" + std::to_string(i), Row(17, L"10.0.0." + std::to_wstring(i + 1), nullptr));
    CLineColorListCtrl& list = f.dlg.DeviceList();
    list.SetRowSelected(0, true);
    list.SetRowSelected(2, true);
    f.dlg.Control(kReboot)->setFocus();
    // Returns the pixels along the top edge of row 1 while the given row has the focus; -1 clears
    // the focus. Comparing such strips shows whether row 1 is framed without fixing the frame's
    // colour.
    auto frameRow = [&](int focused) {
      // NoUpdate moves the focus without touching the selection, so a difference between two
      // strips can come only from the frame.
      list.selectionModel()->setCurrentIndex(focused < 0 ? QModelIndex() : list.model()->index(focused, 0),
                                             QItemSelectionModel::NoUpdate);
      const QImage img = list.viewport()->grab().toImage();
      // The top edge of row 1 in the IP column, away from column 0.
      const QRect ip = list.visualItemRect(list.item(1, col::kIp));
      QVector<QRgb> line;
      // Two pixels are left out at each end so that the borders between columns do not enter the
      // comparison.
      for (int x = ip.left() + 2; x < ip.right() - 2; ++x) line.push_back(img.pixel(x, ip.top()));
      return line;
    };
    const auto none = frameRow(-1);
    const auto framed = frameRow(1);
    const auto other = frameRow(2);
    QVERIFY(none != framed);
    // With the focus on row 2, the top edge of row 1 must look as it does with no focus at all:
    // the frame belongs to one row.
    QCOMPARE(other, none);
  }

  // Texts cut by their column show whole in a tooltip; texts that fit show none.
  void cutCellsShowTheirTextAsATooltip() {
    Fixture f;
    f.dlg.show();
    DeviceRowTexts row = Row(17, L"10.0.0.5", nullptr);
    // Long enough to be cut in the firmware column, which is 140 pixels wide.
    row.firmwareVersion = L"V3.2.0 build 20240612 release candidate 7";
    f.Add("00:00:00:00:00:01", row);
    CLineColorListCtrl& list = f.dlg.DeviceList();
    auto tipAt = [&](int column) {
      QToolTip::hideText();
      const QPoint pos = list.visualItemRect(list.item(0, column)).center();
      // Sending the help event directly stands in for resting the mouse on the cell, so the test
      // need not wait for the tooltip delay.
      QHelpEvent help(QEvent::ToolTip, pos, list.viewport()->mapToGlobal(pos));
      QApplication::sendEvent(list.viewport(), &help);
      return QToolTip::isVisible() ? QToolTip::text() : QString();
    };
    QCOMPARE(tipAt(col::kIp), QString());  // first: a shown tip lingers a moment after hiding
    QCOMPARE(tipAt(col::kFirmware), QString::fromStdWString(row.firmwareVersion));
  }

  // Every heading the list shows is read under a number the language-file test checks.
  void headingNumbersAreTheCheckedOnes() {
    const std::vector<int> ctrl = text_ids::AllCtrlTextNumbers();
    const std::vector<int> strings = text_ids::AllStringNumbers();
    auto holds = [](const std::vector<int>& v, int n) { return std::find(v.begin(), v.end(), n) != v.end(); };
    // A heading's number is looked up in the list of its own section, since the control texts and
    // the strings are numbered separately.
    for (const ColumnSpec& c : kDeviceListColumns)
      QVERIFY2(holds(c.section == TextSection::Ctrl ? ctrl : strings, c.number), qPrintable(QString::number(c.number)));
    for (const ColumnSpec& c : kWifiListColumns) QVERIFY(holds(strings, c.number));
    QVERIFY(holds(strings, text_ids::kSelectDevice));
  }

  // The toolkit's own buttons speak the language of the chosen file.
  // A language text or a file name that looks like markup is shown as it is.
  void markupIsShownAsPlainText() {
    Fixture f;
    // Only labels have a text format to check; the cast passes over the buttons.
    for (int id : text_ids::kMainWindowControls)
      if (auto* l = qobject_cast<QLabel*>(f.dlg.Control(id))) QCOMPARE(l->textFormat(), Qt::PlainText);
    QtPrompt prompt("Sorbeck");
    const std::wstring text = L"<b>QZVN<i>0001</i></b>";
    Qt::TextFormat format = Qt::AutoText;
    QString shown;
    int boxes = 0;
    // The prompt blocks in its own event loop while its box is open, so this must be queued by a
    // timer before each call; it then runs inside that loop, notes what is shown and closes the
    // box.
    auto answer = [&] {
      auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
      if (!box) return;
      ++boxes;
      format = box->textFormat();
      shown = box->text();
      // A box with more than one button is the question and is answered No, which is why Ask must
      // return false below; the other boxes have only OK.
      box->button(box->buttons().size() > 1 ? QMessageBox::No : QMessageBox::Ok)->click();
    };
    QTimer::singleShot(0, answer);
    prompt.Warn(text);
    QCOMPARE(format, Qt::PlainText);
    QCOMPARE(shown, QString::fromStdWString(text));
    // Reset before each further box, so that a value left by the previous one cannot satisfy the
    // next check.
    format = Qt::AutoText;
    QTimer::singleShot(0, answer);
    QVERIFY(!prompt.Ask(text));
    QCOMPARE(format, Qt::PlainText);
    format = Qt::AutoText;
    QTimer::singleShot(0, answer);
    prompt.Error(text, L"");
    QCOMPARE(format, Qt::PlainText);
    // Confirms that each of the three calls really opened a box that was seen and closed.
    QCOMPARE(boxes, 3);
  }

  void toolkitButtonsFollowTheLanguage() {
    QTranslator chinese;
    QVERIFY2(LoadToolkitTranslation(chinese, L"0804"), "qt6-translations-l10n is not installed");
    // The box reads its button texts when it is created, so the translator has to be installed
    // before it.
    QApplication::installTranslator(&chinese);
    QMessageBox box(QMessageBox::Question, "Sorbeck", "?", QMessageBox::Yes | QMessageBox::No);
    const QString yes = box.button(QMessageBox::Yes)->text();
    const QString no = box.button(QMessageBox::No)->text();
    // Removed before the checks, because a failing check leaves the function at once and the later
    // tests would then run with Chinese buttons.
    QApplication::removeTranslator(&chinese);
    QVERIFY2(yes.contains(QString::fromUtf8("是")), qPrintable(yes));
    QVERIFY2(no.contains(QString::fromUtf8("否")), qPrintable(no));
    QTranslator english;
    LoadToolkitTranslation(english, L"0409");  // none needed: the toolkit's own texts are English
    QMessageBox plain(QMessageBox::Question, "Sorbeck", "?", QMessageBox::Yes | QMessageBox::No);
    // The button text may contain a shortcut marker, so the word is searched for and not compared
    // whole.
    QVERIFY(plain.button(QMessageBox::Yes)->text().contains("Yes"));
  }

  void cellControlsAndRowColors() {
    Fixture f;
    f.dlg.show();
    CLineColorListCtrl& list = f.dlg.WifiList();
    list.AppendItem("net");
    list.AppendItem("other");
    auto* child = new QLabel("x");
    // The list takes ownership of the control: the label has no parent when it is made, and
    // clearing the list below must delete it.
    list.SetCellControl(1, 1, child);
    QCOMPARE(child->geometry(), list.visualRect(list.model()->index(1, 1)));
    // Narrowing column 0 from 138 to 100 pixels shifts column 1 to the left by 38, and the control
    // has to move with its cell.
    list.horizontalHeader()->resizeSection(0, 100);
    QCOMPARE(child->geometry(), list.visualRect(list.model()->index(1, 1)));
    list.SetRowColor(0, qRgb(255, 0, 0), qRgb(0, 0, 255));
    QCOMPARE(list.RowColors().value(0).bk, qRgb(0, 0, 255));
    // A QPointer turns null when its object is destroyed. It is checked right after the clearing,
    // with no event loop in between, so a deletion merely scheduled for later would fail here.
    QPointer<QLabel> watch(child);
    list.Clear();
    QCOMPARE(list.GetItemCount(), 0);
    QVERIFY(watch.isNull());
  }

  // A worker that waits on the window while it closes must be let go, or the
  // table's Stop would wait for it forever.
  void shutdownReleasesAWaitingWorker() {
    // Declared outside the inner block so that it outlives the window and the worker that sets it.
    std::atomic<bool> done{false};
    {
      Fixture f;
      f.source->Put("00:00:00:00:00:01", Row(17, L"10.0.0.5", nullptr));
      f.source->NotifyFromWorker(DeviceUpdate::Added, "00:00:00:00:00:01", done);
      // No event processing here: the worker is blocked until the window lets it go.
      QTest::qSleep(50);
      QVERIFY(!done.load());
      f.dlg.reject();  // stops the table, which joins the worker
      QVERIFY(done.load());
      // The released worker's update was dropped and not carried out late, so no row was added.
      QCOMPARE(f.dlg.DeviceList().GetItemCount(), 0);
      // Later notifications return at once.
      std::atomic<bool> late{false};
      f.source->NotifyFromWorker(DeviceUpdate::Added, "00:00:00:00:00:01", late);
      // Stop waits for the worker, so the flag can be checked at once; if the closed window still
      // held workers back, this call would not return.
      f.source->Stop();
      QVERIFY(late.load());
    }
    QCoreApplication::processEvents();  // the pending call died with the window
  }
};

// Supplies a main function that creates the application object before any widget exists and then
// runs the slots.
QTEST_MAIN(MainWindowTest)
#include "main_window_test.moc"
