#include "app/window_options.h"

#include <cstdio>
#include <utility>

#include "core/text_ids.h"
#include "devicelist/uid_pool.h"
#include "platform/codepage.h"
#include "platform/version.h"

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
          "                     else the folder of the program)\n"
          "  --ledger PATH|URI  where every change is put on record: an SQLite file or a\n"
          "                     postgresql:// server (default: $SORBECK_LEDGER, else\n"
          "                     ledger.sqlite in the UID pool's folder); while it cannot be\n"
          "                     opened, devices can be found and viewed but not changed\n"
          "  --station NAME     this PC's name in the ledger (default: the host name)\n"
          "  --version          print the version and exit\n");
      return 0;
    }
    for (auto [name, out] : {std::pair<const char*, std::string*>{"--uid-pool", &options->uidPool},
                             {"--ledger", &options->ledger},
                             {"--station", &options->station}}) {
      const int taken = value(i, arg, name, *out);
      if (taken == 2) {
        std::fprintf(stderr, "sorbeck: %s needs a value\n", name);
        return 2;
      }
      if (taken == 1) break;
    }
  }
  return -1;
}

std::unique_ptr<ledger::Ledger> OpenWindowLedger(const WindowOptions& options, const LanguageTable& texts,
                                                 Prompt& prompt) {
  const ledger::Target target = ledger::ResolveTarget(options.ledger, UidPoolFolder(options.uidPool));
  ledger::OpenOptions open;
  open.station = options.station;
  open.spool = target.spool;
  ledger::Opened opened = ledger::Open(target.where, open);
  if (opened.ledger) return std::move(opened.ledger);
  std::wstring text = texts.String(text_ids::kLedgerCannotOpen);
  const std::size_t at = text.find(L"%s");
  if (at != std::wstring::npos) text.replace(at, 2, FromCodePage(opened.error.message));
  prompt.Warn(text);
  return ledger::Unavailable(opened.error);
}
