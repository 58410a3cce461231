// Shows one settings dialog alone, for pictures of it:
//   show_settings_dialog encoding [CHANNELS]
//   show_settings_dialog osd [custom]     custom: every position on its X and Y edits
// Texts come from the language files of the working directory, chosen by the
// user's language as the program chooses them.
#include <QApplication>
#include <QComboBox>
#include <cstdlib>
#include <cstring>

#include "core/language_table.h"
#include "settings/ui/device_stream_config.h"
#include "settings/ui/picture_osd_cfg_dlg.h"

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  LanguageTable texts;
  texts.Load();
  if (argc >= 2 && std::strcmp(argv[1], "encoding") == 0) {
    CDeviceStreamConfig dlg(texts, argc >= 3 ? std::atoi(argv[2]) : 4);
    return dlg.exec();
  }
  if (argc >= 2 && std::strcmp(argv[1], "osd") == 0) {
    CPictureOSDCfgDLg dlg(texts);
    if (argc >= 3 && std::strcmp(argv[2], "custom") == 0)
      for (int id : {1080, 1081, 1082, 1083, 1084, 1085, 1200})
        if (auto* list = qobject_cast<QComboBox*>(dlg.Control(id))) list->setCurrentIndex(0);
    return dlg.exec();
  }
  return 2;
}
