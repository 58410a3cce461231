// sorbeck-preview <ip> [sub]: the preview window for one device address, without the
// main window. Reads the language files of the current directory like the program.
#include <QApplication>
#include <QComboBox>
#include <cstdio>
#include <cstring>

#include "liveview/ui/camera_preview_dlg.h"

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  if (argc < 2) {
    std::fprintf(stderr, "usage: sorbeck-preview <ip> [sub]\n");
    return 2;
  }
  LanguageTable texts;
  texts.Load();
  CCameraPreviewDlg dlg(texts, CCameraPreviewDlg::Vlc());
  std::snprintf(dlg.Endpoint(), 256, "http://%s:80/Service", argv[1]);
  dlg.Streams() = MakePreviewStreams(argv[1]);
  dlg.show();
  if (argc > 2 && std::strcmp(argv[2], "sub") == 0)
    static_cast<QComboBox*>(dlg.Control(preview_window::kStreamList))->setCurrentIndex(1);
  dlg.exec();
  return 0;
}
