// The main window over the simulated fleet with a ledger, for the README's pictures
// (tools/screenshot-inside.sh takes them); not a test. MODE: "menu" opens the context
// menu of device 02:5b:20:00:00:02, "history" its device history, "local-only" records
// through a server that is out of reach (the title says so). LANG: 0409 or 0804. Run
// from the folder of the language files (build/bin); a window manager draws titles:
//   cd build/bin && ../../tools/netns-run --devices 10 -- ../../tools/screenshot-inside.sh
//     ../../docs/device-history-en.png bash -c 'matchbox-window-manager -display $DISPLAY
//     -use_titlebar yes & exec ../tests/gui/ledger_window_shot history 0409'
#include <QApplication>
#include <QDir>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>
#include <string>

#include "app/quillon_dlg.h"
#include "devicelist/device_columns.h"
#include "ledger/ledger.h"
#include "platform/fake_prompt.h"
#include "sim_control.h"

namespace {

// A few changes to one device, as a line's day would leave them.
void Record(ledger::Ledger& ledger, const std::string& mac, const std::string& address) {
  auto add = [&](ledger::Operation op, const char* firmware, ledger::Result result, const char* cause,
                 const char* uidFile, const char* package, const char* after) {
    ledger::Intent intent;
    intent.operation = op;
    intent.mac = mac;
    intent.address = address;
    intent.firmwareBefore = firmware;
    if (*uidFile) {
      intent.uidFile = uidFile;
      intent.uidSha256 = ledger::Sha256Hex(uidFile);
    }
    if (*package) {
      intent.packageName = package;
      intent.packageSize = 655360;
      intent.packageSha256 = ledger::Sha256Hex(package);
    }
    const ledger::Written w = ledger.RecordIntent(intent);
    if (result != ledger::Result::Unknown) ledger.RecordOutcome(w.id, {result, cause, after});
    QThread::msleep(1100);  // a second apart, as the dialog shows seconds
  };
  add(ops::Operation::SetUid, "V3.2.2 build 20240311", ledger::Result::Ok, "", "QZVN0003.uid", "", "");
  add(ops::Operation::SyncTime, "V3.2.2 build 20240311", ledger::Result::Refused, "refused", "", "", "");
  add(ops::Operation::Upgrade, "V3.2.2 build 20240311", ledger::Result::Failed, "time-out waiting for the end reply",
      "", "sbk-fw-5.2.0.bin", "");
  add(ops::Operation::Upgrade, "V3.2.2 build 20240311", ledger::Result::Ok, "", "", "sbk-fw-5.2.0.bin",
      "V5.2.0 build 20241102");
  add(ops::Operation::Reboot, "V5.2.0 build 20241102", ledger::Result::Unknown, "", "", "", "");
}

}  // namespace

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  if (!InPrivateNetworkNamespace() || argc < 3) return 2;
  const std::string mode = argv[1];
  LanguageTable texts;
  texts.Load(QString::fromLocal8Bit(argv[2]).toStdWString());
  FakePrompt prompt;
  QTemporaryDir dir;
  ledger::Opened opened =
      mode == "local-only"
          ? ledger::Open("postgresql://line@ledger.factory.lan/sorbeck?host=" + dir.filePath("no-server").toStdString(),
                         {"line-3", dir.filePath("spool.sqlite").toStdString(), 5000})
          : ledger::Open(dir.filePath("ledger.sqlite").toStdString(), {"line-3", "", 5000});
  if (!opened.ledger) return 3;
  if (mode != "local-only") Record(*opened.ledger, "02:5b:20:00:00:02", "10.77.1.3");
  for (int i = 0; mode == "local-only" && i < 3; ++i) opened.ledger->RecordIntent({});

  DiscoveryConfig config;
  config.cyclePeriod = std::chrono::milliseconds(500);
  CQuillonDlg window(texts, prompt, MakeDiscoverySource(config));
  window.SetLedger(opened.ledger.get());
  window.move(0, 0);
  window.show();
  // Once the fleet is listed: row 3, then its menu or history.
  QTimer::singleShot(2500, [&] {
    CLineColorListCtrl& list = window.DeviceList();
    for (int r = 0; r < list.GetItemCount(); ++r)
      if (list.GetItemText(r, device_column::kMac) == QStringLiteral("02:5b:20:00:00:02")) list.SetRowSelected(r, true);
    if (mode == "menu") {
      const QRect cell = list.visualItemRect(list.item(window.CurrentItem(), device_column::kMac));
      window.OnContextMenu(list.viewport()->mapToGlobal(cell.center()));
    } else if (mode == "history") {
      window.OnDeviceHistory();
    }
  });
  return app.exec();
}
