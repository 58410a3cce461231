#include "app/halvern_app.h"

#include <QApplication>
#include <QTranslator>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "core/language_table.h"
#include "app/main_window_template.h"
#include "app/quillon_dlg.h"
#include "core/text_ids.h"
#include "devicelist/uid_pool.h"
#include "ledger/ledger.h"
#include "devicelist/device_source.h"
#include "platform/codepage.h"
#include "platform/files.h"
#include "platform/ui/qt_prompt.h"
#include "platform/version.h"

namespace {

bool Set(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0';
}

// The addresses to probe are kept beside the language files, as the program's other
// settings.
std::wstring ProbeListFolder(const LanguageTable& texts) {
  const std::wstring& lang = texts.Path();
  const std::size_t slash = lang.rfind(L'/');
  if (slash == std::wstring::npos) return ExecutableDirectory();
  return slash == 0 ? L"/" : lang.substr(0, slash);
}

}  // namespace

int CHalvernApp::Run(int argc, char** argv) {
  // Our own options; everything else is the toolkit's (-platform, -style, ...).
  std::string uidPool, ledgerWhere, station;
  // "--name VALUE" or "--name=VALUE" into `out`; 2 when the value is missing.
  auto value = [&](int& i, const std::string& arg, const char* name, std::string& out) {
    const std::string eq = std::string(name) + "=";
    if (arg == name && i + 1 < argc) {
      out = argv[++i];
      return 1;
    }
    if (arg.rfind(eq, 0) == 0) {
      out = arg.substr(eq.size());
      return 1;
    }
    return arg == name ? 2 : 0;
  };
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--version") {
      std::printf("sorbeck %s\n", kSorbeckVersion);
      return 0;
    }
    if (arg == "--help" || arg == "-h") {
      std::printf(
          "Usage: sorbeck [--uid-pool DIR] [--ledger PATH|URI] [--station NAME]\n"
          "Finds networked video devices on the LAN and prepares them.\n\n"
          "  --uid-pool DIR     folder holding Encrypts and UsedEncrypts (default: $SORBECK_UID_POOL,\n"
          "                     else the folder of the program)\n"
          "  --ledger PATH|URI  where every change is put on record: an SQLite file or a\n"
          "                     postgresql:// server (default: $SORBECK_LEDGER, else\n"
          "                     ledger.sqlite in the UID pool's folder)\n"
          "  --station NAME     this PC's name in the ledger (default: the host name)\n"
          "  --version          print the version and exit\n");
      return 0;
    }
    for (auto [name, out] : {std::pair<const char*, std::string*>{"--uid-pool", &uidPool},
                             {"--ledger", &ledgerWhere},
                             {"--station", &station}}) {
      const int taken = value(i, arg, name, *out);
      if (taken == 2) {
        std::fprintf(stderr, "sorbeck: %s needs a value\n", name);
        return 2;
      }
      if (taken == 1) break;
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
  // Every change is put on record; a ledger that cannot be opened is said at once, and
  // the title says so while the window runs.
  const ledger::Target target = ledger::ResolveTarget(ledgerWhere, UidPoolFolder(uidPool));
  ledger::OpenOptions options;
  options.station = station;
  options.spool = target.spool;
  ledger::Opened opened = ledger::Open(target.where, options);
  if (!opened.ledger)
    prompt.Warn(QString::fromStdWString(texts.String(text_ids::kLedgerCannotOpen))
                    .replace(QStringLiteral("%s"), QString::fromStdString(opened.error.message))
                    .toStdWString());
  {
    CQuillonDlg dlg(texts, prompt, MakeDiscoverySource());
    dlg.SetUidPoolBase(uidPool);
    dlg.SetProbeListFile(ToUtf8(ProbeListFolder(texts)) + "/probes.txt");
    dlg.SetLedger(opened.ledger.get());
    dlg.exec();
  }
  if (opened.ledger) opened.ledger->Flush(std::chrono::seconds(5));
  return 0;
}
