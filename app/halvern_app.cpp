#include "app/halvern_app.h"

#include <QApplication>
#include <QTranslator>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include <sys/stat.h>
#include <unistd.h>

#include "core/language_table.h"
#include "app/main_window_template.h"
#include "app/quillon_dlg.h"
#include "app/window_options.h"
#include "ledger/ledger.h"
#include "devicelist/device_source.h"
#include "platform/codepage.h"
#include "platform/files.h"
#include "platform/ui/qt_prompt.h"

namespace {

bool Set(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0';
}

// The addresses to probe are kept beside the language files, as the program's other
// settings, where the user may write there (a build or a copied tree); an installed
// program's files are not the user's, so there they live in the user's own settings.
std::string ProbeListFile(const LanguageTable& texts) {
  const std::wstring& lang = texts.Path();
  const std::size_t slash = lang.rfind(L'/');
  const std::string beside = ToUtf8(slash == std::wstring::npos ? ExecutableDirectory()
                                    : slash == 0                ? L"/"
                                                                : lang.substr(0, slash));
  if (access(beside.c_str(), W_OK) == 0) return beside + "/probes.txt";
  std::string config;
  if (Set("XDG_CONFIG_HOME")) config = std::getenv("XDG_CONFIG_HOME");
  else if (Set("HOME")) config = std::string(std::getenv("HOME")) + "/.config";
  else return beside + "/probes.txt";
  mkdir(config.c_str(), 0700);
  mkdir((config + "/sorbeck").c_str(), 0700);
  return config + "/sorbeck/probes.txt";
}

}  // namespace

int CHalvernApp::Run(int argc, char** argv) {
  WindowOptions options;
  if (const int status = ParseWindowOptions(argc, argv, &options); status >= 0) return status;

  LanguageTable texts;
  texts.Load();

  // Qt would abort with a terse message; say plainly what is missing.
  if (!Set("QT_QPA_PLATFORM") && !Set("DISPLAY") && !Set("WAYLAND_DISPLAY")) {
    std::fprintf(stderr,
                 "sorbeck: no display (DISPLAY and WAYLAND_DISPLAY are unset); start it from a "
                 "desktop session, or on a virtual display: xvfb-run sorbeck (Debian package xvfb)\n");
    return 1;
  }

  QApplication app(argc, argv);
  const QString name = QString::fromWCharArray(main_window::kCaption);
  QApplication::setApplicationName(name);
  // The toolkit's own texts (Yes, No, OK, Cancel) in the language of the chosen file.
  QTranslator qtTexts;
  if (LoadToolkitTranslation(qtTexts, texts.Id())) QApplication::installTranslator(&qtTexts);
  QtPrompt prompt(name);
  const std::unique_ptr<ledger::Ledger> ledger = OpenWindowLedger(options, texts, prompt);
  {
    CQuillonDlg dlg(texts, prompt, MakeDiscoverySource());
    dlg.SetUidPoolBase(options.uidPool);
    dlg.SetProbeListFile(ProbeListFile(texts));
    dlg.SetLedger(ledger.get());
    dlg.exec();
  }
  ledger->Flush(std::chrono::seconds(5));
  return 0;
}
