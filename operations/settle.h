#pragma once
// Work whose end nobody saw (the program was killed, the power cut) is settled by what
// the device reports of itself: an upgrade or its verification by the version the device
// runs, a UID by whether the device now reports another UID than the one it had when the
// file was sent. Each settled intent gets its outcome as a record of its own, linked to
// the intent, with a cause beginning "settled at start: "; one that cannot be read back
// from the device stays open, and says why.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "ledger/ledger.h"
#include "operations/package.h"

namespace ops {

// What the device reports of itself now.
struct ReadBack {
  std::string firmware;  // the device's bytes, as discovery has them
  std::uint32_t kind = 17;
  std::string uid;                   // UTF-8
  const Package* package = nullptr;  // the run's: an upgrade of that package is read back by its version
};

// How the open intent `open` ended, as the device shows it now; nullopt, with `why`, when
// that cannot be read back.
std::optional<ledger::Outcome> ReadBackOutcome(const ledger::Entry& open, const ReadBack& now, std::string* why);

struct Settlement {
  std::size_t settled = 0;
  std::vector<std::string> open;  // the ones that stay open, "time-sync: why"
  std::string ledgerError;        // an outcome that could not be written
};

// Settles the intents in `history` (one device's, newest first) that `station` wrote
// before `beforeMs` and that have no outcome; each entry settled gets its outcome in
// `history` too.
Settlement SettleOpenWork(ledger::Ledger& ledger, std::vector<ledger::Entry>* history, const std::string& station,
                          std::int64_t beforeMs, const ReadBack& now);

}  // namespace ops
