#include "app/halvern_app.h"

#include <QApplication>
#include <QTranslator>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "core/language_table.h"
#include "app/main_window_template.h"
#include "app/quillon_dlg.h"
#include "devicelist/device_source.h"
#include "platform/qt_prompt.h"
#include "platform/version.h"

namespace {

bool Set(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0';
}

}  // namespace

int CHalvernApp::Run(int argc, char** argv) {
  // Our own options; everything else is the toolkit's (-platform, -style, ...).
  std::string uidPool;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--version") {
      std::printf("sorbeck %s\n", kSorbeckVersion);
      return 0;
    }
    if (arg == "--help" || arg == "-h") {
      std::printf(
          "Usage: sorbeck [--uid-pool DIR]\n"
          "Finds networked video devices on the LAN and prepares them.\n\n"
          "  --uid-pool DIR  folder holding Encrypts and UsedEncrypts (default: $SORBECK_UID_POOL,\n"
          "                  else the folder of the program)\n"
          "  --version       print the version and exit\n");
      return 0;
    }
    if (arg == "--uid-pool" && i + 1 < argc) {
      uidPool = argv[++i];
    } else if (arg.rfind("--uid-pool=", 0) == 0) {
      uidPool = arg.substr(11);
    } else if (arg == "--uid-pool") {
      std::fprintf(stderr, "sorbeck: --uid-pool needs a folder\n");
      return 2;
    }
  }

  LanguageTable texts;
  texts.Load();

  // Qt would abort with a terse message; say plainly what is missing.
  if (!Set("QT_QPA_PLATFORM") && !Set("DISPLAY") && !Set("WAYLAND_DISPLAY")) {
    std::fprintf(stderr,
                 "sorbeck: no display (DISPLAY and WAYLAND_DISPLAY are unset); start it from a "
                 "desktop session, or see tools/demo.sh --screenshot\n");
    return 1;
  }

  QApplication app(argc, argv);
  const QString name = QString::fromWCharArray(main_window::kCaption);
  QApplication::setApplicationName(name);
  // The toolkit's own texts (Yes, No, OK, Cancel) in the language of the chosen file.
  QTranslator qtTexts;
  if (LoadToolkitTranslation(qtTexts, texts.Id())) QApplication::installTranslator(&qtTexts);
  QtPrompt prompt(name);
  {
    CQuillonDlg dlg(texts, prompt, MakeDiscoverySource());
    dlg.SetUidPoolBase(uidPool);
    dlg.exec();
  }
  return 0;
}
