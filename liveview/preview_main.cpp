// sorbeck-preview <ip> [sub] [--device MAC]: the preview window for one device address,
// without the main window; a camera's login is kept under MAC (without it, the
// address). Reads the language files of the current directory like the program.
#include <QApplication>
#include <QComboBox>
#include <cstdio>
#include <cstring>
#include <string>

#include "liveview/ui/camera_preview_dlg.h"

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  if (argc < 2) {
    std::fprintf(stderr, "usage: sorbeck-preview <ip> [sub] [--device MAC]\n");
    return 2;
  }
  bool sub = false;
  std::string device;
  for (int i = 2; i < argc; ++i) {
    if (std::strcmp(argv[i], "sub") == 0) sub = true;
    else if (std::strcmp(argv[i], "--device") == 0 && i + 1 < argc) device = argv[++i];
    else {
      std::fprintf(stderr, "usage: sorbeck-preview <ip> [sub] [--device MAC]\n");
      return 2;
    }
  }
  LanguageTable texts;
  texts.Load();
  CCameraPreviewDlg dlg(texts, CCameraPreviewDlg::Vlc());
  std::snprintf(dlg.Endpoint(), 256, "http://%s:80/Service", argv[1]);
  dlg.Streams() = MakePreviewStreams(argv[1]);
  dlg.SetDevice(device);
  dlg.show();
  if (sub) static_cast<QComboBox*>(dlg.Control(preview_window::kStreamList))->setCurrentIndex(1);
  dlg.exec();
  return 0;
}
