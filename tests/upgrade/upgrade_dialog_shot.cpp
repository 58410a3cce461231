// Opens the upgrade window over the simulated fleet in the middle of a transfer, for
// the README's pictures (tools/screenshot-inside.sh takes them); not a test. Devices 1
// and 3 answer at once and complete, device 2 refuses the end, device 5 the start, the
// others are slowed. With "read-error", device 6 is then sent a package whose reads
// fail, and the real read-error box shows. With "refused-address", device 4 claims
// 0.0.0.0 and gets no transfer.
// From build/bin, where the language files are (LANG picks one):
//   ../../tools/netns-run --devices 8 -- env SORBECK_SHOT_DELAY=4 ../../tools/screenshot-inside.sh
//   ../../docs/upgrade-dialog.png ../tests/upgrade/upgrade_dialog_shot [read-error|refused-address]
#include <QApplication>
#include <QDir>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <fstream>

#include "app/quillon_dlg.h"
#include "platform/fake_prompt.h"
#include "platform/ui/qt_prompt.h"
#include "sim_control.h"
#include "upgrade/ui/up_load_dialog.h"

namespace {

// File choices scripted, message boxes real.
class ShotPrompt : public FakePrompt {
 public:
  void Error(const std::wstring& text, const std::wstring& caption) override { real_.Error(text, caption); }

 private:
  QtPrompt real_{QStringLiteral("Sorbeck")};
};

}  // namespace

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  if (!InPrivateNetworkNamespace()) return 2;
  const bool readError = argc > 1 && std::string(argv[1]) == "read-error";
  if (argc > 1 && std::string(argv[1]) == "refused-address") SimControl("set 4 ip 0.0.0.0");
  LanguageTable texts;
  texts.Load();
  ShotPrompt prompt;
  DiscoveryConfig config;
  config.cyclePeriod = std::chrono::milliseconds(500);
  CQuillonDlg window(texts, prompt, MakeDiscoverySource(config));
  window.move(0, 0);
  window.show();

  const std::string package = QDir::temp().filePath("sorbeck-shot-fw.bin").toStdString();
  std::string bytes(640 * 1024, '\x5a');
  const std::string version = "SBK-FW-2.1.0";
  std::fill(bytes.begin() + 4, bytes.begin() + 36, '\0');
  std::copy(version.begin(), version.end(), bytes.begin() + 4);
  std::ofstream(package, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  SimControl("up-stall all 4 data");
  SimControl("up-stall 1 0");
  SimControl("up-stall 3 0");
  SimControl("up-refuse 2 end");
  SimControl("up-stall 2 0");
  SimControl("up-refuse 5 start");
  SimControl("up-reboot-ms all 60000");  // the list keeps its rows while the picture is taken

  QTimer::singleShot(2000, [&] {
    QTest::mouseClick(static_cast<QPushButton*>(window.Control(1018)), Qt::LeftButton);
    CUpLoadDialog& dialog = window.UpgradeDialog();
    dialog.move(60, 80);
    prompt.QueuePath(QString::fromStdString(package).toStdWString());
    QTest::mouseClick(dialog.Button(CUpLoadDialog::kChoose), Qt::LeftButton);
    QTest::mouseClick(dialog.Button(CUpLoadDialog::kStart), Qt::LeftButton);
    dialog.List().selectRow(0);
    if (!readError) return;
    QTimer::singleShot(1500, [&dialog, &prompt] {
      for (int r = 0; r < dialog.List().rowCount(); ++r)
        dialog.List().SetTicked(r, dialog.List().Text(r, 0).endsWith(QStringLiteral(":06")));
      // A regular file whose reads fail with EIO, as a pulled stick's would.
      prompt.QueuePath(L"/proc/self/mem");
      QTest::mouseClick(dialog.Button(CUpLoadDialog::kChoose), Qt::LeftButton);
      QTest::mouseClick(dialog.Button(CUpLoadDialog::kStart), Qt::LeftButton);
    });
  });
  const int rc = app.exec();
  std::remove(package.c_str());
  return rc;
}
