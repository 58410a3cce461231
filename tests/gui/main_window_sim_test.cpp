// The main window on the discovery service with its real destinations, against the
// simulated fleet that tools/netns-run starts in a private network namespace.
#include <QElapsedTimer>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "app/main_window_template.h"
#include "core/text_ids.h"

#include "app/quillon_dlg.h"
#include "platform/fake_prompt.h"
#include "sim_control.h"
#include "tests/devicelist/pool_files.h"

namespace col = device_column;

namespace {

std::string MacOf(int i) {
  char key[24];
  std::snprintf(key, sizeof key, "02:5b:20:00:00:%02x", i);
  return key;
}

int RowOf(CLineColorListCtrl& list, const std::string& mac) {
  for (int r = 0; r < list.GetItemCount(); ++r)
    if (list.GetItemText(r, col::kMac).toStdString() == mac) return r;
  return -1;
}

int RowOfIp(CLineColorListCtrl& list, const QString& ip) {
  for (int r = 0; r < list.GetItemCount(); ++r)
    if (list.GetItemText(r, col::kIp) == ip) return r;
  return -1;
}

int Received(int device) { return std::stoi(SimControl("cmd-received " + std::to_string(device)).substr(3)); }

// Lets the window run (as a message box would) until `done` holds or 8 s passed.
template <typename Done>
bool RunEventsUntil(Done done) {
  QElapsedTimer t;
  t.start();
  while (!done() && t.elapsed() < 8000) QTest::qWait(20);
  return done();
}

QString CellOf(CLineColorListCtrl& list, const std::string& mac, int column) {
  const int r = RowOf(list, mac);
  return r < 0 ? QStringLiteral("<no row>") : list.GetItemText(r, column);
}

}  // namespace

class MainWindowSimTest : public QObject {
  Q_OBJECT

 private slots:
  void initTestCase() {
    QVERIFY2(InPrivateNetworkNamespace(), "run this only through tools/netns-run");
    devices_ = std::stoi(SimControl("count").substr(3));
    QVERIFY(devices_ >= 4);
  }

  void listFillsChangesAndEmpties() {
    DiscoveryConfig config;  // the real destinations and ports; a quicker pace
    config.cyclePeriod = std::chrono::milliseconds(300);
    config.ageLimitSeconds = 2;
    LanguageTable texts;
    FakePrompt prompt;
    CQuillonDlg dlg(texts, prompt, MakeDiscoverySource(config));
    dlg.show();
    CLineColorListCtrl& list = dlg.DeviceList();

    QElapsedTimer timer;
    timer.start();
    QTRY_COMPARE_WITH_TIMEOUT(list.GetItemCount(), devices_, 5000);
    qInfo("all %d devices listed %lld ms after start", devices_, static_cast<long long>(timer.elapsed()));
    for (int i = 0; i < devices_; ++i) {
      QCOMPARE(CellOf(list, MacOf(i), col::kIp), QStringLiteral("10.77.1.%1").arg(i + 1));
      QCOMPARE(CellOf(list, MacOf(i), col::kDeviceType), QStringLiteral("IPC"));
      QCOMPARE(CellOf(list, MacOf(i), col::kHttpPort), QStringLiteral("80"));
    }
    for (int r = 0; r < list.GetItemCount(); ++r) QCOMPARE(list.GetItemText(r, col::kRowNumber), QString::number(r));

    // Device 0 answers with kind 1 and P2P type 0, device 1 with kind 17 and type 1.
    QCOMPARE(CellOf(list, MacOf(0), col::kP2pType), QStringLiteral("none"));
    QCOMPARE(CellOf(list, MacOf(1), col::kP2pType), QStringLiteral("ZWP2P"));

    // A changed field reaches the row, and a kind-1 row then shows its P2P type name.
    QCOMPARE(SimControl("set 0 firmware V9.9.9"), std::string("ok"));
    QTRY_COMPARE_WITH_TIMEOUT(CellOf(list, MacOf(0), col::kFirmware), QStringLiteral("V9.9.9"), 3000);
    QCOMPARE(CellOf(list, MacOf(0), col::kP2pType), QStringLiteral("tuya"));

    // A silent device is aged out; its row goes and the others keep their numbers.
    const QString numberOf2 = CellOf(list, MacOf(2), col::kRowNumber);
    QCOMPARE(SimControl("silent 3"), std::string("ok"));
    QTRY_COMPARE_WITH_TIMEOUT(RowOf(list, MacOf(3)), -1, 6000);
    QCOMPARE(list.GetItemCount(), devices_ - 1);
    QCOMPARE(CellOf(list, MacOf(2), col::kRowNumber), numberOf2);

    QCOMPARE(SimControl("silent all"), std::string("ok"));
    QTRY_COMPARE_WITH_TIMEOUT(list.GetItemCount(), 0, 6000);
    QVERIFY(prompt.Calls().empty());

    // And back: every device is listed again.
    QCOMPARE(SimControl("silent all off"), std::string("ok"));
    QTRY_COMPARE_WITH_TIMEOUT(list.GetItemCount(), devices_, 5000);
    QCOMPARE(SimControl("set 0 firmware V3.2.0"), std::string("ok"));

    // Closing stops the workers even while they keep notifying.
    timer.restart();
    QTest::keyClick(&dlg, Qt::Key_Escape);
    QVERIFY(!dlg.isVisible());
    qInfo("window closed and discovery stopped in %lld ms", static_cast<long long>(timer.elapsed()));
    QVERIFY(timer.elapsed() < 3000);
  }

  // The list changes while the UID question stands open: a device above the target
  // ages out, so another device takes the target's row. The UID still reaches the
  // device that was confirmed; when that device itself goes, nobody gets it and the
  // file stays in the pool.
  void uidReachesTheConfirmedDeviceWhileRowsMove() {
    namespace fs = std::filesystem;
    DiscoveryConfig config;
    config.cyclePeriod = std::chrono::milliseconds(300);
    config.ageLimitSeconds = 2;
    LanguageTable texts;
    FakePrompt prompt;
    CQuillonDlg dlg(texts, prompt, MakeDiscoverySource(config));
    QTemporaryDir pool;
    fs::create_directory(pool.path().toStdString() + "/Encrypts");
    fs::create_directory(pool.path().toStdString() + "/UsedEncrypts");
    std::ofstream(pool.path().toStdString() + "/Encrypts/QZVN-race.uid") << "race-uid";
    SettlePoolFile(pool.path().toStdString() + "/Encrypts/QZVN-race.uid");
    dlg.SetUidPoolBase(pool.path().toStdString());
    dlg.show();
    CLineColorListCtrl& list = dlg.DeviceList();
    QTRY_COMPARE_WITH_TIMEOUT(list.GetItemCount(), devices_, 5000);

    // The target is the device listed second (rows come in the order devices answer);
    // the device listed above it goes away.
    const int row = 1;
    const QString targetIp = list.GetItemText(row, col::kIp);
    const int target = targetIp.section('.', 3).toInt() - 1;
    const QString aboveIp = list.GetItemText(row - 1, col::kIp);
    const int above = aboveIp.section('.', 3).toInt() - 1;
    const QString nextIp = row + 1 < list.GetItemCount() ? list.GetItemText(row + 1, col::kIp) : QString();
    list.SetRowSelected(row, true);
    list.selectionModel()->setCurrentIndex(list.model()->index(row, 0), QItemSelectionModel::NoUpdate);
    const int targetBefore = Received(target);
    int othersBefore = 0;
    for (int i = 0; i < devices_; ++i) othersBefore += i == target ? 0 : Received(i);

    bool moved = false;
    prompt.WhileAsking([&] {
      SimControl("silent " + std::to_string(above));
      moved = RunEventsUntil([&] { return RowOfIp(list, aboveIp) < 0; });
    });
    prompt.QueueAnswer(true);
    QTest::mouseClick(static_cast<QPushButton*>(dlg.Control(main_window::kSetUid)), Qt::LeftButton);
    QTRY_VERIFY_WITH_TIMEOUT(!dlg.DeviceWorkPending(), 30000);
    QVERIFY(moved);
    if (!nextIp.isEmpty()) QCOMPARE(list.GetItemText(row, col::kIp), nextIp);  // another device in that row
    QCOMPARE(Received(target), targetBefore + 1);
    int othersAfter = 0;
    for (int i = 0; i < devices_; ++i) othersAfter += i == target ? 0 : Received(i);
    QCOMPARE(othersAfter, othersBefore);
    QVERIFY(fs::exists(pool.path().toStdString() + "/UsedEncrypts/QZVN-race.uid"));
    SimControl("silent " + std::to_string(above) + " off");

    // Now the confirmed device itself goes while the question stands.
    std::ofstream(pool.path().toStdString() + "/Encrypts/QZVN-race2.uid") << "race-uid-2";
    SettlePoolFile(pool.path().toStdString() + "/Encrypts/QZVN-race2.uid");
    QTRY_COMPARE_WITH_TIMEOUT(list.GetItemCount(), devices_, 5000);
    const int row2 = RowOfIp(list, targetIp);
    list.clearSelection();
    list.SetRowSelected(row2, true);
    list.selectionModel()->setCurrentIndex(list.model()->index(row2, 0), QItemSelectionModel::NoUpdate);
    const int allBefore = othersBefore + targetBefore + 1;
    prompt.WhileAsking([&] {
      SimControl("silent " + std::to_string(target));
      moved = RunEventsUntil([&] { return RowOfIp(list, targetIp) < 0; });
    });
    prompt.QueueAnswer(true);
    QTest::mouseClick(static_cast<QPushButton*>(dlg.Control(main_window::kSetUid)), Qt::LeftButton);
    QTRY_VERIFY_WITH_TIMEOUT(!dlg.DeviceWorkPending(), 30000);
    QVERIFY(moved);
    int allAfter = 0;
    for (int i = 0; i < devices_; ++i) allAfter += Received(i);
    QCOMPARE(allAfter, allBefore);
    QVERIFY(fs::exists(pool.path().toStdString() + "/Encrypts/QZVN-race2.uid"));
    QVERIFY(!fs::exists(pool.path().toStdString() + "/UsedEncrypts/QZVN-race2.uid"));
    const auto calls = prompt.Calls();
    QCOMPARE(calls.back().kind, FakePrompt::Kind::Warn);
    SimControl("silent " + std::to_string(target) + " off");
    QTRY_COMPARE_WITH_TIMEOUT(list.GetItemCount(), devices_, 5000);
  }

 private:
  int devices_ = 0;
};

QTEST_MAIN(MainWindowSimTest)
#include "main_window_sim_test.moc"
