#include "app/window_options.h"

#include <cstdio>
#include <string>
#include <utility>

#include "core/text_ids.h"
#include "operations/settings.h"
#include "platform/codepage.h"
#include "platform/version.h"
#include "platform/visible_text.h"

namespace {

// The toolkit's own options (QGuiApplication, QApplication and the X11 platform), which
// it takes with one dash or two; those that take a value take it next or after "=".
constexpr const char* kToolkitValueOptions[] = {"platform",      "platformpluginpath",
                                                "platformtheme", "plugin",
                                                "qmljsdebugger", "qwindowgeometry",
                                                "qwindowicon",   "qwindowtitle",
                                                "session",       "display",
                                                "geometry",      "style",
                                                "stylesheet",    "name",
                                                "title",         "visual",
                                                "ncols",         "cmap"};
// These match only without a value: "-reverse" is taken, while "-reverse=1" matches nothing and is
// reported as an unknown option.
constexpr const char* kToolkitFlags[] = {"reverse", "widgetcount", "nograb", "dograb", "sync", "testability"};

// How many arguments from argv[i] on are a toolkit option (1 or 2), 0 when it is none,
// -1 when it lacks its value.
int ToolkitOption(int i, int argc, char** argv) {
  std::string arg = argv[i];
  // Drops one of two dashes, so "--style" and "-style" are compared alike. A bare "--" becomes "-"
  // and is turned away by the length test below.
  if (arg.rfind("--", 0) == 0) arg.erase(0, 1);
  if (arg.size() < 2 || arg[0] != '-') return 0;
  // For "-style=fusion" the "=" is at 6, so 5 characters from position 1 give "style". Without
  // "=", npos - 1 is still past the end and substr takes the whole rest.
  const std::string name = arg.substr(1, arg.find('=') - 1);
  const bool withValue = arg.find('=') != std::string::npos;
  for (const char* option : kToolkitValueOptions)
    if (name == option) return withValue ? 1 : i + 1 < argc ? 2 : -1;
  for (const char* flag : kToolkitFlags)
    if (!withValue && name == flag) return 1;
  return 0;
}

}  // namespace

int ParseWindowOptions(int argc, char** argv, WindowOptions* options) {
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
          "                     else the settings file's pool, else the folder of the program\n"
          "                     when it holds Encrypts, else ~/.local/share/sorbeck)\n"
          "  --ledger PATH|URI  where every change is put on record: an SQLite file or a\n"
          "                     postgresql:// server (default: $SORBECK_LEDGER, else the\n"
          "                     settings file's ledger and server, else ledger.sqlite in\n"
          "                     ~/.local/share/sorbeck: one for the PC, whichever pool);\n"
          "                     while it cannot be opened, devices can be found and\n"
          "                     viewed but not changed\n"
          "  --station NAME     this PC's name in the ledger (default: the host name)\n"
          "  --version          print the version and exit\n\n"
          "Settings: ~/.config/sorbeck/sorbeck.conf, then /etc/xdg/sorbeck/sorbeck.conf, with\n"
          "\"key = value\" lines for ledger, server, pool, label-queue and station.\n"
          "The toolkit's own options (-platform, -style, -reverse, ...) are taken too.\n");
      return 0;
    }
    int taken = 0;
    for (auto [name, out] : {std::pair<const char*, std::string*>{"--uid-pool", &options->uidPool},
                             {"--ledger", &options->ledger},
                             {"--station", &options->station}}) {
      taken = value(i, arg, name, *out);
      if (taken == 2) {
        std::fprintf(stderr, "sorbeck: %s needs a value\n", name);
        return 2;
      }
      if (taken == 1) break;
    }
    if (taken == 1) continue;
    const int toolkit = ToolkitOption(i, argc, argv);
    if (toolkit < 0) {
      std::fprintf(stderr, "sorbeck: %s needs a value\n", arg.c_str());
      return 2;
    }
    if (toolkit > 0) {
      i += toolkit - 1;
      continue;
    }
    std::fprintf(stderr, "sorbeck: %s \"%s\"\nRun sorbeck --help for the options.\n",
                 arg.rfind('-', 0) == 0 ? "unknown option" : "unexpected argument", VisibleUtf8(arg).c_str());
    return 2;
  }
  return -1;
}

std::unique_ptr<ledger::Ledger> OpenWindowLedger(const WindowOptions& options, const LanguageTable& texts,
                                                 Prompt& prompt) {
  auto say = [&](int id, const std::string& what) {
    std::wstring text = texts.String(id);
    const std::size_t at = text.find(L"%s");
    if (at != std::wstring::npos) text.replace(at, 2, FromCodePage(what));
    prompt.Warn(text);
  };
  ops::PcLedger pc =
      ops::OpenPcLedger(ops::ResolveSettings({options.ledger, options.uidPool, "", options.station}), false);
  for (const std::string& note : pc.notes) say(text_ids::kLedgerMerged, note);
  if (pc.ledger) return std::move(pc.ledger);
  say(text_ids::kLedgerCannotOpen, pc.error.message);
  return ledger::Unavailable(pc.error);
}
