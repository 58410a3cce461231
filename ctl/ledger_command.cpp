#include "ctl/ledger_command.h"

#include <chrono>
#include <cstdio>
#include <ctime>
#include <regex>
#include <stdexcept>

namespace {

RowReport EntryReport(const ledger::Answer<ledger::Entry>& answer) {
  RowReport r;
  r.command = "ledger";
  r.listName = "entries";
  r.columns = ledger::EntryColumns();
  r.tableHeads = {"TIME", "STATION", "OPERATION", "MAC", "ADDRESS", "OUTCOME", "CAUSE", "UID FILE", "PACKAGE"};
  r.tableColumns = {0, 1, 2, 3, 4, 5, 6, 9, 11};
  r.numbers = {"package_size"};
  for (const ledger::Entry& e : answer.rows) r.rows.push_back(ledger::EntryFields(e));
  return r;
}

RowReport FirmwareReport(const ledger::Answer<ledger::DeviceFirmware>& answer) {
  RowReport r;
  r.command = "ledger";
  r.listName = "devices";
  r.columns = {"mac", "address", "firmware", "seen"};
  r.tableHeads = {"MAC", "ADDRESS", "FIRMWARE", "SEEN"};
  r.tableColumns = {0, 1, 2, 3};
  for (const ledger::DeviceFirmware& d : answer.rows)
    r.rows.push_back({d.mac, d.address, d.firmware, ledger::UtcText(d.timeMs)});
  return r;
}

// The report, or 1 when the ledger could not be read.
template <class Row>
int Print(const ledger::Answer<Row>& answer, const RowReport& report, OutputFormat format) {
  if (answer.error) {
    std::fprintf(stderr, "sorbeckctl ledger: %s\n", answer.error.message.c_str());
    return 1;
  }
  if (answer.source == ledger::Source::SpoolOnly)
    std::fputs("sorbeckctl ledger: the server cannot be reached; these are this station's records only\n", stderr);
  if (answer.newer > 0)
    std::fprintf(stderr, "sorbeckctl ledger: %zu record(s) of operations a newer Sorbeck knows are left out\n",
                 answer.newer);
  std::fputs(FormatRows(report, format).c_str(), stdout);
  return 0;
}

}  // namespace

std::int64_t ParseSince(const std::string& since, std::int64_t nowMs) {
  if (since.empty()) return 0;
  std::smatch m;
  static const std::regex span("([0-9]{1,6})([mhd])");
  if (std::regex_match(since, m, span)) {
    const long long n = std::stoll(m[1]);
    const char unit = m[2].str()[0];
    const long long perUnit = unit == 'm' ? 60'000LL : unit == 'h' ? 3'600'000LL : 86'400'000LL;
    return nowMs - n * perUnit;
  }
  static const std::regex date("([0-9]{4})-([0-9]{2})-([0-9]{2})(T([0-9]{2}):([0-9]{2})(:([0-9]{2}))?Z?)?");
  if (std::regex_match(since, m, date)) {
    std::tm tm{};
    tm.tm_year = std::stoi(m[1]) - 1900;
    tm.tm_mon = std::stoi(m[2]) - 1;
    tm.tm_mday = std::stoi(m[3]);
    tm.tm_hour = m[5].matched ? std::stoi(m[5]) : 0;
    tm.tm_min = m[6].matched ? std::stoi(m[6]) : 0;
    tm.tm_sec = m[8].matched ? std::stoi(m[8]) : 0;
    if (tm.tm_mon <= 11 && tm.tm_mday >= 1 && tm.tm_mday <= 31 && tm.tm_hour <= 23 && tm.tm_min <= 59 &&
        tm.tm_sec <= 60)
      return static_cast<std::int64_t>(timegm(&tm)) * 1000;
  }
  throw std::invalid_argument("--since: \"" + since +
                              "\" is neither YYYY-MM-DD[THH:MM[:SS]][Z] (UTC) nor a span such as 30m, 12h or 7d");
}

int RunLedgerQuery(ledger::Ledger& ledger, const LedgerQuery& query, OutputFormat format) {
  if (query.unconfirmedUids) {
    const auto answer = ledger.UnconfirmedUids();
    return Print(answer, EntryReport(answer), format);
  }
  if (!query.firmwareBelow.empty()) {
    const auto answer = ledger.FirmwareBelow(query.firmwareBelow);
    return Print(answer, FirmwareReport(answer), format);
  }
  ledger::HistoryFilter filter;
  filter.mac = query.mac;
  filter.limit = query.limit;
  const auto now =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  filter.sinceMs = ParseSince(query.since, now);
  if (!query.operation.empty()) {
    filter.operation = ledger::ParseOperation(query.operation);
    if (!filter.operation)
      throw std::invalid_argument("--operation: \"" + query.operation + "\" is not one of " + ops::RecordedWords());
  }
  if (!query.outcome.empty()) {
    filter.result = ledger::ParseResult(query.outcome);
    if (!filter.result)
      throw std::invalid_argument("--outcome: \"" + query.outcome +
                                  "\" is not ok, failed, refused, cancelled or unknown");
  }
  const auto answer = ledger.History(filter);
  return Print(answer, EntryReport(answer), format);
}
