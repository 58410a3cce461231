#pragma once
// sorbeck's own command-line options, and the ledger they name for the window.
#include <memory>
#include <string>

#include "core/language_table.h"
#include "ledger/ledger.h"
#include "platform/prompt.h"

struct WindowOptions {
  std::string uidPool;  // --uid-pool
  std::string ledger;   // --ledger: a file or a postgresql:// server
  std::string station;  // --station: this PC's name in the ledger
};

// Reads "--name VALUE" and "--name=VALUE", and lets the toolkit's own options through
// (-platform, -style, ...). Returns -1 to go on, else the exit status: 0 after --help
// or --version (printed), 2 for an option without its value or one that is neither
// ours nor the toolkit's, or a stray word (said, naming it).
int ParseWindowOptions(int argc, char** argv, WindowOptions* options);

// The window's ledger; never null. One that cannot be opened is said through `prompt`
// and stands as ledger::Unavailable, which refuses every change: the window never
// makes a change that is not on record.
std::unique_ptr<ledger::Ledger> OpenWindowLedger(const WindowOptions& options, const LanguageTable& texts,
                                                 Prompt& prompt);
