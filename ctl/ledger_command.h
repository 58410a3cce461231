#pragma once
// sorbeckctl ledger: what the ledger holds, for people and for scripts.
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
  std::size_t limit = 1000;
};

// The report for `query` on standard output: 0, or 1 when the ledger could not be read
// (said on standard error). A malformed query throws std::invalid_argument first.
int RunLedgerQuery(ledger::Ledger& ledger, const LedgerQuery& query, OutputFormat format);

// Milliseconds since 1970 (UTC) for `since`, relative to `nowMs`; throws
// std::invalid_argument for anything else.
std::int64_t ParseSince(const std::string& since, std::int64_t nowMs);
