#pragma once
// sorbeckctl ledger: what the ledger holds, for people and for scripts.
#include <cstdio>
#include <string>

#include "ctl/report.h"
#include "ledger/ledger.h"

struct LedgerQuery {
  std::string mac;
  std::string since;      // "2026-12-01", "2026-12-01T08:00[:00][Z]" (UTC), or "30m", "12h", "7d" ago
  std::string operation;  // uid, upgrade, time-sync, reboot, restore, encoding, osd, sound-test
  std::string outcome;    // ok, failed, refused, cancelled, unknown
  std::string firmwareBelow;
  bool unconfirmedUids = false;
  std::size_t limit = 0;  // the newest this many; 0: every one (a table: its first kTableRows)
};

// A table shows this many of the newest when no limit was asked for, and says how many
// more there are.
constexpr std::size_t kTableRows = 1000;

// The report for `query` on `out`: 0, or 1 when the ledger could not be read (said on
// standard error). --csv and --json write every row as it is read, none held. A null
// ledger is a PC without one yet: an empty report, said on standard error (`where`).
// A malformed query throws std::invalid_argument first.
int RunLedgerQuery(ledger::Ledger* ledger, const LedgerQuery& query, OutputFormat format, std::FILE* out,
                   const std::string& where);

// Milliseconds since 1970 (UTC) for `since`, relative to `nowMs`; throws
// std::invalid_argument for anything else.
std::int64_t ParseSince(const std::string& since, std::int64_t nowMs);
