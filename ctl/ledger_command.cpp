#include "ctl/ledger_command.h"

#include <chrono>
#include <cstdio>
#include <ctime>
#include <optional>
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

// What an answer says beside its rows, on standard error.
template <class Row>
void SayAbout(const ledger::Answer<Row>& answer) {
  if (answer.source == ledger::Source::SpoolOnly)
    std::fputs("sorbeckctl ledger: the server cannot be reached; these are this station's records only\n", stderr);
  if (answer.newer > 0)
    std::fprintf(stderr, "sorbeckctl ledger: %zu record(s) of operations a newer Sorbeck knows are left out\n",
                 answer.newer);
}

// The report, or 1 when the ledger could not be read.
template <class Row>
int Print(const ledger::Answer<Row>& answer, const RowReport& report, OutputFormat format, std::FILE* out) {
  if (answer.error) {
    std::fprintf(stderr, "sorbeckctl ledger: %s\n", answer.error.message.c_str());
    return 1;
  }
  SayAbout(answer);
  std::fputs(FormatRows(report, format).c_str(), out);
  return 0;
}

// Every row of the history as it is read: CSV lines, or the JSON report's entries.
int Stream(ledger::Ledger& ledger, const ledger::HistoryFilter& filter, OutputFormat format, std::FILE* out) {
  const RowReport report = EntryReport({});
  bool first = true;
  if (format == OutputFormat::Csv) std::fputs(CsvDocument(report.columns, {}).c_str(), out);
  else std::fputs("{\"command\": \"ledger\", \"entries\": [", out);
  const ledger::Answer<ledger::Entry> answer = ledger.EachEntry(filter, [&](const ledger::Entry& e) {
    const std::vector<std::string> row = ledger::EntryFields(e);
    const std::string line =
        format == OutputFormat::Csv ? CsvDocument(row, {}) : (first ? "\n" : ",\n") + RowJson(report, row);
    first = false;
    return std::fputs(line.c_str(), out) >= 0;
  });
  if (format == OutputFormat::Json)
    std::fprintf(out, "%s], \"ok\": %s}\n", first ? "" : "\n", answer.error ? "false" : "true");
  if (answer.error) {
    std::fprintf(stderr, "sorbeckctl ledger: %s\n", answer.error.message.c_str());
    return 1;
  }
  SayAbout(answer);
  return std::ferror(out) ? 1 : 0;
}

// The newest rows as a table; when there are more than it shows, how many.
int Table(ledger::Ledger& ledger, ledger::HistoryFilter filter, std::FILE* out) {
  const auto answer = ledger.History(filter);
  const int rc = Print(answer, EntryReport(answer), OutputFormat::Table, out);
  if (rc != 0 || answer.rows.size() < filter.limit) return rc;
  const ledger::Counted all = ledger.CountHistory(filter);
  if (!all.error && all.count > answer.rows.size())
    std::fprintf(out, "... %zu more, older (--limit N shows more; --csv or --json every one)\n",
                 all.count - answer.rows.size());
  return 0;
}

// The given fields as a time, refusing a date that does not exist (2027-02-30).
std::optional<std::int64_t> ValidTime(std::tm tm) {
  const std::tm given = tm;
  const std::time_t seconds = timegm(&tm);
  if (tm.tm_year != given.tm_year || tm.tm_mon != given.tm_mon || tm.tm_mday != given.tm_mday ||
      tm.tm_hour != given.tm_hour || tm.tm_min != given.tm_min || tm.tm_sec != given.tm_sec)
    return std::nullopt;
  return static_cast<std::int64_t>(seconds) * 1000;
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
    if (const std::optional<std::int64_t> ms = ValidTime(tm)) return *ms;
    throw std::invalid_argument("--since: \"" + since + "\" is no such time (UTC)");
  }
  throw std::invalid_argument("--since: \"" + since +
                              "\" is neither YYYY-MM-DD[THH:MM[:SS]][Z] (UTC) nor a span such as 30m, 12h or 7d");
}

namespace {

ledger::HistoryFilter Filter(const LedgerQuery& query) {
  ledger::HistoryFilter filter;
  filter.mac = query.mac;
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
  return filter;
}

}  // namespace

int RunLedgerQuery(ledger::Ledger* ledger, const LedgerQuery& query, OutputFormat format, std::FILE* out,
                   const std::string& where) {
  ledger::HistoryFilter filter =
      query.unconfirmedUids || !query.firmwareBelow.empty() ? ledger::HistoryFilter{} : Filter(query);
  if (!ledger) {
    std::fprintf(stderr, "sorbeckctl ledger: no records yet: this PC has no ledger at %s\n", where.c_str());
    const ledger::Answer<ledger::Entry> none;
    return Print(none, query.firmwareBelow.empty() ? EntryReport(none) : FirmwareReport({}), format, out);
  }
  if (query.unconfirmedUids) {
    const auto answer = ledger->UnconfirmedUids();
    return Print(answer, EntryReport(answer), format, out);
  }
  if (!query.firmwareBelow.empty()) {
    const auto answer = ledger->FirmwareBelow(query.firmwareBelow);
    return Print(answer, FirmwareReport(answer), format, out);
  }
  if (query.limit > 0) filter.limit = query.limit;
  if (format != OutputFormat::Table) return Stream(*ledger, filter, format, out);
  if (query.limit == 0) filter.limit = kTableRows;
  return Table(*ledger, filter, out);
}
