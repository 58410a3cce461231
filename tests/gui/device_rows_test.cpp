// The device list under many notifications: rows are found by MAC key whatever else
// happened to the list, and a burst repaints the list a few times, not once per device.
#include <QApplication>
#include <QTest>
#include <atomic>
#include <cstdio>
#include <thread>

#include "app/quillon_dlg.h"
#include "fake_device_source.h"
#include "platform/fake_prompt.h"

namespace col = device_column;

namespace {

std::string Key(int i) {
  char key[24];
  std::snprintf(key, sizeof key, "aa:00:00:00:%02x:%02x", (i >> 8) & 0xff, i & 0xff);
  return key;
}

struct Window {
  Window() : source(new FakeDeviceSource), dlg(texts, prompt, std::unique_ptr<DeviceSource>(source)) {}
  LanguageTable texts;
  FakePrompt prompt;
  FakeDeviceSource* source;  // owned by the window
  CQuillonDlg dlg;

  // Notifications one after another from one worker, each waiting for the window,
  // as discovery sends them; the window's thread runs meanwhile.
  void Burst(DeviceUpdate what, int from, int to) {
    std::atomic<bool> done{false};
    std::thread worker([&] {
      for (int i = from; i < to; ++i) source->Owner()->OnDeviceUpdate(what, Key(i));
      done = true;
    });
    QTRY_VERIFY_WITH_TIMEOUT(done.load(), 60000);
    worker.join();
  }
  int RowOf(int i) {
    CLineColorListCtrl& list = dlg.DeviceList();
    for (int r = 0; r < list.GetItemCount(); ++r)
      if (list.GetItemText(r, col::kMac).toStdString() == Key(i)) return r;
    return -1;
  }
};

class PaintCounter : public QObject {
 public:
  int paints = 0;

 protected:
  bool eventFilter(QObject*, QEvent* e) override {
    paints += e->type() == QEvent::Paint;
    return false;
  }
};

}  // namespace

class DeviceRowsTest : public QObject {
  Q_OBJECT

 private slots:
  // Rows deleted or moved by others never make a notification touch the wrong row.
  void rowsAreFoundByKeyWhateverElseHappened() {
    Window w;
    for (int i = 0; i < 6; ++i) w.source->Put(Key(i), Row(17, L"10.0.0." + std::to_wstring(i + 1), nullptr));
    w.Burst(DeviceUpdate::Added, 0, 6);
    CLineColorListCtrl& list = w.dlg.DeviceList();
    QCOMPARE(list.GetItemCount(), 6);
    w.Burst(DeviceUpdate::Removed, 1, 2);
    list.DeleteItem(0);  // someone else's deletion: rows move up
    QCOMPARE(list.GetItemCount(), 4);

    DeviceRowTexts changed = Row(17, L"10.0.0.99", nullptr);
    w.source->Put(Key(3), changed);
    w.Burst(DeviceUpdate::Changed, 3, 4);
    QCOMPARE(w.RowOf(3), 1);
    QCOMPARE(list.GetItemText(1, col::kIp), QStringLiteral("10.0.0.99"));
    QCOMPARE(list.GetItemText(0, col::kIp), QStringLiteral("10.0.0.3"));

    w.Burst(DeviceUpdate::Removed, 4, 5);
    QCOMPARE(list.GetItemCount(), 3);
    QCOMPARE(w.RowOf(4), -1);
    QCOMPARE(w.RowOf(5), 2);
    // Numbers stay those given at the addition, and a new row gets the row count.
    QCOMPARE(list.GetItemText(2, col::kRowNumber), QStringLiteral("5"));
    w.Burst(DeviceUpdate::Removed, 0, 1);  // already gone: nothing happens
    QCOMPARE(list.GetItemCount(), 3);
    w.source->Put(Key(7), Row(1, L"10.0.0.8", nullptr));
    w.Burst(DeviceUpdate::Added, 7, 8);
    QCOMPARE(list.GetItemText(3, col::kRowNumber), QStringLiteral("3"));
    QCOMPARE(list.GetItemText(3, col::kP2pType), QStringLiteral("none"));
    QVERIFY(w.prompt.Calls().empty());
  }

  // Each repaint of a full list costs about 10 ms of the window's thread while the
  // worker waits; a burst of 300 devices must not pay it 300 times, and the list
  // shows everything once the burst is over.
  void aBurstRepaintsTheListAFewTimesOnly() {
    Window w;
    w.dlg.show();
    QVERIFY(QTest::qWaitForWindowExposed(&w.dlg));
    CLineColorListCtrl& list = w.dlg.DeviceList();
    PaintCounter counter;
    list.viewport()->installEventFilter(&counter);
    for (int i = 0; i < 300; ++i) w.source->Put(Key(i), Row(17, L"10.0.1." + std::to_wstring(i % 250 + 1), L"TUTK"));
    QElapsedTimer t;
    t.start();
    w.Burst(DeviceUpdate::Added, 0, 300);
    const qint64 took = t.elapsed();
    QCOMPARE(list.GetItemCount(), 300);
    QTRY_VERIFY_WITH_TIMEOUT(list.updatesEnabled(), 1000);
    const int duringBurst = counter.paints;
    // About ten a second at most, plus the first device's own.
    QVERIFY2(duringBurst <= 3 + took / 50, qPrintable(QString("%1 paints in %2 ms").arg(duringBurst).arg(took)));
    list.viewport()->update();
    QTRY_VERIFY_WITH_TIMEOUT(counter.paints > duringBurst, 2000);  // painting works again
  }

  // One device after a quiet spell is shown at once.
  void aLoneDeviceShowsAtOnce() {
    Window w;
    w.dlg.show();
    QVERIFY(QTest::qWaitForWindowExposed(&w.dlg));
    QTest::qWait(200);
    w.source->Put(Key(1), Row(17, L"10.0.0.2", nullptr));
    w.Burst(DeviceUpdate::Added, 1, 2);
    QVERIFY(w.dlg.DeviceList().updatesEnabled());
  }
};

QTEST_MAIN(DeviceRowsTest)
#include "device_rows_test.moc"
