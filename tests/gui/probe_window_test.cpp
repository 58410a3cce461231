// The main window's reach beyond the broadcast and its export, over a fake device table,
// under the offscreen platform, through the widgets: the context menu's entries, the
// two dialogs (typed into, their buttons clicked) and the file dialog (a FakePrompt).
#include <sys/stat.h>

#include <QApplication>
#include <QTemporaryDir>
#include <QTest>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "app/probe_dialogs.h"
#include "app/quillon_dlg.h"
#include "fake_device_source.h"
#include "lang_dir.h"
#include "menu_driver.h"
#include "platform/fake_prompt.h"

namespace fs = std::filesystem;

namespace {

std::string Mac(int n) {
  char key[24];
  std::snprintf(key, sizeof key, "02:00:00:00:%02x:%02x", n / 256, n % 256);
  return key;
}

std::string ReadAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::uint32_t Addr(const char* text) {
  AddressSpan s;
  ParseProbeTarget(text, s);
  return s.first;
}

// With SORBECK_SHOTS set to a folder, a picture of the dialog as the test leaves it
// (the README's pictures come from here).
void Shot(QWidget* w, const QString& name) {
  if (const char* dir = std::getenv("SORBECK_SHOTS")) w->grab().save(QString::fromLocal8Bit(dir) + "/" + name);
}

struct Fixture {
  explicit Fixture(const LanguageTable& t = LanguageTable())
      : texts(t), source(new FakeDeviceSource), dlg(texts, prompt, std::unique_ptr<DeviceSource>(source)) {
    dlg.SetAdapterCount(1);
    dlg.resize(900, 600);
    dlg.show();
  }
  LanguageTable texts;
  FakePrompt prompt;
  FakeDeviceSource* source;  // owned by the window
  CQuillonDlg dlg;

  void Add(int n, DeviceRowTexts row) {
    source->Put(Mac(n), std::move(row));
    std::atomic<bool> done{false};
    source->NotifyFromWorker(DeviceUpdate::Added, Mac(n), done);
    QTRY_VERIFY_WITH_TIMEOUT(done.load(), 5000);
  }
  std::vector<AddressSpan> Probed() const { return source->UnicastTargets(); }
  std::vector<std::wstring> Warnings() const {
    std::vector<std::wstring> w;
    for (const auto& c : prompt.Calls())
      if (c.kind == FakePrompt::Kind::Warn) w.push_back(c.text);
    return w;
  }
};

}  // namespace

class ProbeWindowTest : public QObject {
  Q_OBJECT

 private slots:
  void addByAddress_data() {
    QTest::addColumn<QString>("language");
    QTest::addColumn<QString>("notOne");
    QTest::addColumn<QString>("malformed");
    QTest::newRow("English") << "0409"
                             << "\"10.99.0.0/24\" is not the IPv4 address of one device."
                             << "\"10.99.0\" is not an address, a range (a.b.c.d-e.f.g.h) or a block (a.b.c.d/N).";
    QTest::newRow("Chinese") << "0804"
                             << "“10.99.0.0/24”不是一台设备的IPv4地址。"
                             << "“10.99.0”不是地址、范围（a.b.c.d-e.f.g.h）或网段（a.b.c.d/N）。";
  }
  // A bad address is said in the dialog, which stays open; a good one is probed from
  // then on, and its device, once it answers, is scrolled into view.
  void addByAddress() {
    QFETCH(QString, language);
    QFETCH(QString, notOne);
    QFETCH(QString, malformed);
    LangDir lang;
    LanguageTable table;
    table.Load(language.toStdWString());
    Fixture f(table);
    for (int n = 0; n < 80; ++n) f.Add(n, Row(17, L"10.77.1." + std::to_wstring(n + 1), L"tuya"));
    f.dlg.DeviceList().scrollToTop();

    QStringList said;
    bool accepted = false;
    QVERIFY(PickFromMenu(f.dlg, CQuillonDlg::kCmdAddByAddress, [&](QWidget* w) {
      auto* add = qobject_cast<CAddAddressDlg*>(w);
      QVERIFY(add);
      for (const char* bad : {"10.99.0.0/24", "10.99.0"}) {
        TypeInto(add->Field(), bad);
        ClickButton(add, QDialogButtonBox::Ok);
        QVERIFY(add->isVisible());
        said << add->Problem()->text();
      }
      Shot(add, language == "0409" ? "add-by-address-en.png" : "add-by-address-cn.png");
      TypeInto(add->Field(), " 10.99.0.7 ");
      ClickButton(add, QDialogButtonBox::Ok);
      accepted = !add->isVisible();
    }));
    QVERIFY(accepted);
    QCOMPARE(said, (QStringList{notOne, malformed}));
    QCOMPARE(f.Probed(), (std::vector<AddressSpan>{{Addr("10.99.0.7"), Addr("10.99.0.7")}}));

    // It answers: a row like any other, brought into view.
    f.Add(500, Row(1, L"10.99.0.7", nullptr));
    CLineColorListCtrl& list = f.dlg.DeviceList();
    const int row = list.GetItemCount() - 1;
    QCOMPARE(list.GetItemText(row, device_column::kMac), QString::fromStdString(Mac(500)));
    QTRY_VERIFY(list.viewport()->rect().intersects(list.visualRect(list.model()->index(row, 0))));

    // Cancel adds nothing.
    QVERIFY(PickFromMenu(f.dlg, CQuillonDlg::kCmdAddByAddress, [&](QWidget* w) {
      TypeInto(static_cast<CAddAddressDlg*>(w)->Field(), "10.99.0.8");
      ClickButton(w, QDialogButtonBox::Cancel);
    }));
    QCOMPARE(f.Probed().size(), 1u);
    QVERIFY(f.Warnings().empty());
  }

  void probeList_data() {
    QTest::addColumn<QString>("language");
    QTest::addColumn<QString>("problem");
    QTest::newRow("English") << "0409"
                             << "Line 3: \"10.0.0.0/8\" is wider than a /16.";
    QTest::newRow("Chinese") << "0804"
                             << "第 3 行：“10.0.0.0/8”大于 /16 网段。";
  }
  // The file beside the language files is read at start and probed; the dialog shows
  // it, refuses a bad line by its number, and saves and probes what it accepts, beside
  // the addresses added one by one.
  void probeList() {
    QFETCH(QString, language);
    QFETCH(QString, problem);
    LangDir lang;
    LanguageTable table;
    table.Load(language.toStdWString());
    Fixture f(table);
    const fs::path file = lang.dir / "probes.txt";
    std::ofstream(file) << "# hall\n10.99.0.0/24\n";
    f.dlg.SetProbeListFile(file.string());
    QCOMPARE(f.Probed(), (std::vector<AddressSpan>{{Addr("10.99.0.1"), Addr("10.99.0.254")}}));

    QString shown;
    QString said;
    QVERIFY(PickFromMenu(f.dlg, CQuillonDlg::kCmdProbeList, [&](QWidget* w) {
      auto* edit = qobject_cast<CProbeListDlg*>(w);
      QVERIFY(edit);
      shown = edit->Editor()->toPlainText();
      TypeInto(edit->Editor(), "# hall\n10.99.0.0/24\n10.0.0.0/8\n10.98.0.5-10.98.0.6");
      ClickButton(edit, QDialogButtonBox::Ok);
      QVERIFY(edit->isVisible());
      said = edit->Problem()->text();
      Shot(edit, language == "0409" ? "probe-list-en.png" : "probe-list-cn.png");
      QCOMPARE(edit->Editor()->textCursor().blockNumber(), 2);  // on the bad line
      TypeInto(edit->Editor(), "# hall\n10.99.0.0/24\n10.98.0.5-10.98.0.6");
      ClickButton(edit, QDialogButtonBox::Ok);
    }));
    QCOMPARE(shown, QStringLiteral("# hall\n10.99.0.0/24\n"));
    QCOMPARE(said, problem);
    QCOMPARE(ReadAll(file), std::string("# hall\n10.99.0.0/24\n10.98.0.5-10.98.0.6"));
    const std::vector<AddressSpan> both = {{Addr("10.98.0.5"), Addr("10.98.0.6")},
                                           {Addr("10.99.0.1"), Addr("10.99.0.254")}};
    QCOMPARE(f.Probed(), both);

    // An address added by hand joins them, and stays out of the file.
    QVERIFY(PickFromMenu(f.dlg, CQuillonDlg::kCmdAddByAddress, [&](QWidget* w) {
      TypeInto(static_cast<CAddAddressDlg*>(w)->Field(), "192.168.7.9");
      ClickButton(w, QDialogButtonBox::Ok);
    }));
    QCOMPARE(f.Probed().size(), 3u);
    QCOMPARE(f.Probed().back(), (AddressSpan{Addr("192.168.7.9"), Addr("192.168.7.9")}));
    QCOMPARE(ReadAll(file), std::string("# hall\n10.99.0.0/24\n10.98.0.5-10.98.0.6"));
    QVERIFY(f.Warnings().empty());
  }

  // A bad file is said at start and not probed; a list that cannot be saved is said,
  // and probed all the same.
  void badOrUnwritableProbeFile() {
    LangDir lang;
    LanguageTable table;
    table.Load(L"0409");
    Fixture f(table);
    const fs::path file = lang.dir / "probes.txt";
    std::ofstream(file) << "10.99.0.1\n\n239.1.1.1\n";
    f.dlg.SetProbeListFile(file.string());
    QVERIFY(f.Probed().empty());
    QCOMPARE(f.Warnings().size(), 1u);
    QCOMPARE(QString::fromStdWString(f.Warnings()[0]),
             "The addresses to probe in " + QString::fromStdString(file.string()) +
                 " are not used: Line 3: \"239.1.1.1\" holds a multicast, broadcast or reserved address.");

    const fs::path nowhere = lang.dir / "missing" / "probes.txt";
    f.dlg.SetProbeListFile(nowhere.string());  // none yet: nothing to say
    QCOMPARE(f.Warnings().size(), 1u);
    QVERIFY(PickFromMenu(f.dlg, CQuillonDlg::kCmdProbeList, [&](QWidget* w) {
      TypeInto(static_cast<CProbeListDlg*>(w)->Editor(), "10.99.0.1");
      ClickButton(w, QDialogButtonBox::Ok);
    }));
    QCOMPARE(f.Probed().size(), 1u);
    QCOMPARE(f.Warnings().size(), 2u);
    QVERIFY(QString::fromStdWString(f.Warnings()[1])
                .startsWith("The addresses are probed, but they could not be saved to " +
                            QString::fromStdString(nowhere.string()) + ": No such file"));
  }

  // The rows go out with sorbeckctl discover --csv's columns and rules: device texts
  // that a spreadsheet would run or a terminal would act on are made harmless, commas
  // and quotes quoted; the file is replaced whole. Selected rows alone on request.
  void exportWritesTheListAsTheCommandLineDoes() {
    QTemporaryDir dir;
    LangDir lang;
    LanguageTable table;
    table.Load(L"0409");
    Fixture f(table);
    DeviceRowTexts a = Row(17, L"10.99.0.1", L"tuya", L"=HYPERLINK(\"http://x\")");
    a.firmwareVersion = L"V1,2 \"beta\"";
    a.uptime = L"25:01:01";
    DeviceRowTexts b = Row(1, L"10.77.1.2", nullptr, L"UID\x1b[2J-2");
    b.firmwareVersion = L"-40";
    b.uptime = L"00:00:09";
    f.Add(1, a);
    f.Add(2, b);

    const fs::path out = fs::path(dir.path().toStdString()) / "devices.csv";
    std::ofstream(out) << "an older export that is replaced";
    f.prompt.QueuePath(QString::fromStdString(out.string()).toStdWString());
    QVERIFY(PickFromMenu(f.dlg, CQuillonDlg::kCmdExportAll));
    const std::string head = "mac,ip,firmware,p2p_uid,uptime,kind\r\n";
    const std::string rowA =
        "02:00:00:00:00:01,10.99.0.1,\"V1,2 \"\"beta\"\"\",\"'=HYPERLINK(\"\"http://x\"\")\",25:01:01,17\r\n";
    const std::string rowB = "02:00:00:00:00:02,10.77.1.2,-40,UID<U+001B>[2J-2,00:00:09,1\r\n";
    QCOMPARE(ReadAll(out), head + rowA + rowB);
    const auto calls = f.prompt.Calls();
    QCOMPARE(calls.back().kind, FakePrompt::Kind::SaveFile);
    QCOMPARE(calls.back().caption, std::wstring(L"csv"));
    QCOMPARE(std::distance(fs::directory_iterator(dir.path().toStdString()), fs::directory_iterator()), 1);

    f.dlg.DeviceList().SetRowSelected(1, true);
    f.prompt.QueuePath(QString::fromStdString(out.string()).toStdWString());
    QVERIFY(PickFromMenu(f.dlg, CQuillonDlg::kCmdExportSelected));
    QCOMPARE(ReadAll(out), head + rowB);

    // Cancelled: nothing written. Unwritable: said, nothing left behind.
    f.prompt.QueuePath(L"");
    QVERIFY(PickFromMenu(f.dlg, CQuillonDlg::kCmdExportAll));
    QCOMPARE(ReadAll(out), head + rowB);
    const fs::path nowhere = fs::path(dir.path().toStdString()) / "missing" / "devices.csv";
    f.prompt.QueuePath(QString::fromStdString(nowhere.string()).toStdWString());
    QVERIFY(PickFromMenu(f.dlg, CQuillonDlg::kCmdExportAll));
    QCOMPARE(f.Warnings().size(), 1u);
    QVERIFY(f.Warnings()[0].find(L"could not be written to " + nowhere.wstring()) != std::wstring::npos);
    // A FIFO at the chosen path (as a device node would be) is said and left as it is.
    const fs::path fifo = fs::path(dir.path().toStdString()) / "fifo.csv";
    QCOMPARE(mkfifo(fifo.c_str(), 0600), 0);
    f.prompt.QueuePath(fifo.wstring());
    QVERIFY(PickFromMenu(f.dlg, CQuillonDlg::kCmdExportAll));
    QCOMPARE(f.Warnings().size(), 2u);
    QCOMPARE(QString::fromStdWString(f.Warnings()[1]),
             "The list could not be written to " + QString::fromStdString(fifo.string()) +
                 ": it is not a regular file; a device, a FIFO or a folder there is never replaced");
    QVERIFY(fs::is_fifo(fifo));
  }
};

QTEST_MAIN(ProbeWindowTest)
#include "probe_window_test.moc"
