// The demo's sample UID pool (resources/demo-pool) in the window on real discovery,
// against the simulated fleet of tools/netns-run: each file, given out by a click on a
// row, "设置UID" and Yes in the real message box, becomes the P2P UID that device then
// reports, as it would on a real device.
#include <QApplication>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "app/main_window_template.h"
#include "app/quillon_dlg.h"
#include "platform/ui/qt_prompt.h"
#include "sim_control.h"
#include "tests/devicelist/pool_files.h"

namespace fs = std::filesystem;
namespace col = device_column;

namespace {

int RowOfIp(CLineColorListCtrl& list, const QString& ip) {
  for (int r = 0; r < list.GetItemCount(); ++r)
    if (list.GetItemText(r, col::kIp) == ip) return r;
  return -1;
}

QString UidOfIp(CLineColorListCtrl& list, const QString& ip) {
  const int r = RowOfIp(list, ip);
  return r < 0 ? QStringLiteral("<no row>") : list.GetItemText(r, col::kP2pUid);
}

std::string FirstLine(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::string line;
  std::getline(in, line);
  return line;
}

// Clicks Yes in the question the window shows while `act` runs, and returns its text.
QString AnswerYes(const std::function<void()>& act) {
  QString text;
  QTimer poll;
  poll.setInterval(10);
  QObject::connect(&poll, &QTimer::timeout, [&] {
    auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
    if (box == nullptr || !text.isEmpty()) return;
    text = box->text();
    QTest::mouseClick(box->button(QMessageBox::Yes), Qt::LeftButton);
  });
  poll.start();
  act();
  poll.stop();
  return text;
}

}  // namespace

class DemoPoolTest : public QObject {
  Q_OBJECT

 private slots:
  void everyDemoFileBecomesTheUidOfADevice() {
    QVERIFY2(InPrivateNetworkNamespace(), "run this only through tools/netns-run");
    std::map<std::string, std::string> uidOfSerial;  // the file's name up to its last "."
    QTemporaryDir pool;
    const fs::path encrypts = fs::path(pool.path().toStdString()) / "Encrypts";
    fs::create_directory(encrypts);
    fs::create_directory(fs::path(pool.path().toStdString()) / "UsedEncrypts");
    for (const auto& e : fs::directory_iterator(fs::path(SORBECK_SOURCE_DIR) / "resources" / "demo-pool")) {
      if (e.path().extension() != ".uid") continue;
      fs::copy_file(e.path(), encrypts / e.path().filename());
      SettlePoolFile(encrypts / e.path().filename());
      uidOfSerial[e.path().stem().string()] = FirstLine(e.path());
    }
    const int devices = std::stoi(SimControl("count").substr(3));
    QVERIFY(uidOfSerial.size() >= 5 && static_cast<int>(uidOfSerial.size()) <= devices);

    DiscoveryConfig config;  // the real destinations and ports; a quicker pace
    config.cyclePeriod = std::chrono::milliseconds(300);
    LanguageTable texts;
    QtPrompt prompt(QStringLiteral("Sorbeck"));
    CQuillonDlg dlg(texts, prompt, MakeDiscoverySource(config));
    dlg.SetUidPoolBase(pool.path().toStdString());
    dlg.resize(1200, 700);
    dlg.show();
    CLineColorListCtrl& list = dlg.DeviceList();
    QTRY_COMPARE_WITH_TIMEOUT(list.GetItemCount(), devices, 5000);

    std::map<QString, QString> expected;  // device address -> the UID it must report
    const std::size_t files = uidOfSerial.size();
    for (std::size_t i = 0; i < files; ++i) {
      const QString ip = QStringLiteral("10.77.1.%1").arg(i + 1);
      const int row = RowOfIp(list, ip);
      QVERIFY(row >= 0);
      list.scrollTo(list.model()->index(row, col::kMac));
      QTest::mouseClick(list.viewport(), Qt::LeftButton, {},
                        list.visualRect(list.model()->index(row, col::kMac)).center());
      QTRY_COMPARE(list.SelectedRows(), std::vector<int>{row});
      QTRY_VERIFY_WITH_TIMEOUT(!dlg.DeviceWorkPending(), 15000);  // the click's SD-card read
      const QString asked = AnswerYes(
          [&] { QTest::mouseClick(static_cast<QPushButton*>(dlg.Control(main_window::kSetUid)), Qt::LeftButton); });
      QTRY_VERIFY_WITH_TIMEOUT(!dlg.DeviceWorkPending(), 15000);
      // "当前序列号：<serial>\r\n是否使用？": the serial names the file given out.
      const QString serial = asked.section(QStringLiteral("："), 1).section(QStringLiteral("\r\n"), 0, 0);
      QVERIFY2(uidOfSerial.count(serial.toStdString()) == 1, qPrintable("asked: " + asked));
      QVERIFY(fs::exists(fs::path(pool.path().toStdString()) / "UsedEncrypts" / (serial.toStdString() + ".uid")));
      expected[ip] = QString::fromStdString(uidOfSerial[serial.toStdString()]);
      uidOfSerial.erase(serial.toStdString());
      QTRY_COMPARE_WITH_TIMEOUT(UidOfIp(list, ip), expected[ip], 5000);
    }
    QVERIFY(fs::is_empty(encrypts));
    QCOMPARE(expected.size(), files);
    for (const auto& [ip, uid] : expected) QCOMPARE(UidOfIp(list, ip), uid);
    dlg.close();
  }
};

QTEST_MAIN(DemoPoolTest)
#include "demo_pool_test.moc"
