// The main window on real discovery next to a fleet behind a router that broadcasts do
// not cross (tools/netns-run --routed-lan): its devices appear only once the window
// probes their addresses, by the context menu's two entries, and an operation started
// on such a row reaches its device through the router. Driven through the widgets.
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "app/main_window_template.h"
#include "app/probe_dialogs.h"
#include "app/quillon_dlg.h"
#include "lang_dir.h"
#include "menu_driver.h"
#include "platform/fake_prompt.h"
#include "sim_control.h"

namespace col = device_column;

namespace {

constexpr const char* kRouted = "SORBECK_SIM_CONTROL_ROUTED";

QString RoutedMac(int i) { return QString::asprintf("02:5b:20:02:00:%02x", i); }

int RowOf(CLineColorListCtrl& list, const QString& mac) {
  for (int r = 0; r < list.GetItemCount(); ++r)
    if (list.GetItemText(r, col::kMac) == mac) return r;
  return -1;
}

int RoutedRows(CLineColorListCtrl& list) {
  int n = 0;
  for (int r = 0; r < list.GetItemCount(); ++r) n += list.GetItemText(r, col::kMac).startsWith("02:5b:20:02:");
  return n;
}

int Received(int device) { return std::stoi(SimControl("cmd-received " + std::to_string(device), kRouted).substr(3)); }

}  // namespace

class MainWindowRoutedTest : public QObject {
  Q_OBJECT

 private slots:
  void routedFleetIsReachedByAddressAndByTheProbeList() {
    QVERIFY2(InPrivateNetworkNamespace() && std::getenv(kRouted), "run this only through tools/netns-run --routed-lan");
    const int lan = std::stoi(SimControl("count").substr(3));
    const int routed = std::stoi(SimControl("count", kRouted).substr(3));
    QVERIFY(routed >= 3);
    LangDir lang;
    LanguageTable texts;
    texts.Load(L"0409");
    DiscoveryConfig config;  // the real destinations and ports; a quicker pace
    config.cyclePeriod = std::chrono::milliseconds(300);
    FakePrompt prompt;
    CQuillonDlg dlg(texts, prompt, MakeDiscoverySource(config));
    dlg.SetAdapterCount(1);
    dlg.SetProbeListFile((lang.dir / "probes.txt").string());
    dlg.resize(900, 600);
    dlg.show();
    CLineColorListCtrl& list = dlg.DeviceList();

    QTRY_COMPARE_WITH_TIMEOUT(list.GetItemCount(), lan, 5000);
    QTest::qWait(1000);  // three cycles
    QCOMPARE(RoutedRows(list), 0);

    // One device by its address.
    QVERIFY(PickFromMenu(dlg, CQuillonDlg::kCmdAddByAddress, [](QWidget* w) {
      TypeInto(static_cast<CAddAddressDlg*>(w)->Field(), "10.99.0.2");
      ClickButton(w, QDialogButtonBox::Ok);
    }));
    QTRY_VERIFY_WITH_TIMEOUT(RowOf(list, RoutedMac(1)) >= 0, 3000);
    QCOMPARE(list.GetItemText(RowOf(list, RoutedMac(1)), col::kIp), QStringLiteral("10.99.0.2"));
    QCOMPARE(RoutedRows(list), 1);

    // The whole subnet, from the probe list; saved beside the language files.
    QVERIFY(PickFromMenu(dlg, CQuillonDlg::kCmdProbeList, [](QWidget* w) {
      TypeInto(static_cast<CProbeListDlg*>(w)->Editor(), "10.99.0.0/24");
      ClickButton(w, QDialogButtonBox::Ok);
    }));
    QTRY_COMPARE_WITH_TIMEOUT(RoutedRows(list), routed, 3000);
    std::ifstream saved(lang.dir / "probes.txt");
    std::string line;
    std::getline(saved, line);
    QCOMPARE(line, std::string("10.99.0.0/24"));

    // A reboot of a routed row, chosen by a click, reaches its device through the router.
    const int row = RowOf(list, RoutedMac(2));
    QVERIFY(row >= 0);
    list.scrollTo(list.model()->index(row, col::kMac));
    QTest::mouseClick(list.viewport(), Qt::LeftButton, {},
                      list.visualRect(list.model()->index(row, col::kMac)).center());
    QTRY_COMPARE(list.SelectedRows(), std::vector<int>{row});
    QTRY_VERIFY_WITH_TIMEOUT(!dlg.DeviceWorkPending(), 15000);  // the click's SD-card read
    const int before = Received(2);
    QTest::mouseClick(static_cast<QPushButton*>(dlg.Control(main_window::kReboot)), Qt::LeftButton);
    QTRY_VERIFY_WITH_TIMEOUT(!dlg.DeviceWorkPending(), 15000);
    QTRY_COMPARE_WITH_TIMEOUT(Received(2), before + 1, 5000);
    QVERIFY(dlg.Log().Text().find(L"reboot " + RoutedMac(2).toStdWString() + L" 10.99.0.3: ok") != std::wstring::npos);

    // The export holds the routed devices like the others.
    QTemporaryDir out;
    const QString csv = out.filePath("devices.csv");
    prompt.QueuePath(csv.toStdWString());
    QVERIFY(PickFromMenu(dlg, CQuillonDlg::kCmdExportAll));
    std::ifstream in(csv.toStdString(), std::ios::binary);
    std::stringstream read;
    read << in.rdbuf();
    const std::string text = read.str();
    QVERIFY(text.find("\r\n" + RoutedMac(0).toStdString() + ",10.99.0.1,") != std::string::npos);
    QCOMPARE(static_cast<int>(std::count(text.begin(), text.end(), '\n')), 1 + lan + routed);
    dlg.close();
  }
};

QTEST_MAIN(MainWindowRoutedTest)
#include "main_window_routed_test.moc"
