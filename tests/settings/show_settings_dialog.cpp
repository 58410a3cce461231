// Shows one settings dialog alone, for pictures of it:
//   show_settings_dialog encoding [CHANNELS] [refused]   refused: a bitrate of -5 confirmed
//   show_settings_dialog osd [custom|refused]            custom: every position on its X and Y
//                                                        edits; refused: a name too long pasted
// Texts come from the language files of the working directory, chosen by the
// user's language as the program chooses them.
#include <QApplication>
#include <QComboBox>
#include <QLineEdit>
#include <QPushButton>
#include <QTimer>
#include <cstdlib>
#include <cstring>

#include "core/language_table.h"
#include "settings/ui/device_stream_config.h"
#include "settings/ui/picture_osd_cfg_dlg.h"

namespace {

bool Has(int argc, char** argv, const char* word) {
  for (int i = 2; i < argc; ++i)
    if (std::strcmp(argv[i], word) == 0) return true;
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  LanguageTable texts;
  texts.Load();
  if (argc >= 2 && std::strcmp(argv[1], "encoding") == 0) {
    CDeviceStreamConfig dlg(texts, argc >= 3 && std::atoi(argv[2]) > 0 ? std::atoi(argv[2]) : 4);
    dlg.ShowTarget("02:5b:20:00:00:03", "10.77.1.4");
    if (Has(argc, argv, "refused"))
      QTimer::singleShot(500, &dlg, [&dlg] {
        dlg.ControlAs<QLineEdit>(1060)->setText(QStringLiteral("-5"));
        dlg.ControlAs<QPushButton>(1057)->click();
      });
    return dlg.exec();
  }
  if (argc >= 2 && std::strcmp(argv[1], "osd") == 0) {
    CPictureOSDCfgDLg dlg(texts);
    if (Has(argc, argv, "custom"))
      for (int id : {1080, 1081, 1082, 1083, 1084, 1085, 1200})
        if (auto* list = qobject_cast<QComboBox*>(dlg.Control(id))) list->setCurrentIndex(0);
    if (Has(argc, argv, "refused"))
      QTimer::singleShot(500, &dlg, [&dlg] {
        auto* name = dlg.ControlAs<QLineEdit>(1071);
        name->setFocus();
        name->insert(QStringLiteral("Loading bay 3, north gate camera"));
      });
    return dlg.exec();
  }
  return 2;
}
