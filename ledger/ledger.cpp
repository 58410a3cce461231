/*
 * Holds what does not depend on the kind of store: the words for results and verdicts, the texts
 * readers print, the redacting of URIs, the comparing of versions and the choice of a store. Open
 * goes through OpenWithClock, which sends a server URI to the server ledger and any other name to
 * an SQLite file. The Ledger methods defined here are defaults built on History, so a store works
 * without them and overrides those it can answer faster. Unavailable gives callers a ledger that
 * answers with one fixed error, so they need no null checks.
 */
#include "ledger/ledger.h"

#include <QByteArray>
#include <QCryptographicHash>
#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <sstream>

#include "ledger/private/store.h"

namespace ledger {
namespace {

// Indexed by the value of Result, so the words must stay in the order of the enum: Failed is 1 and
// reads "failed". A value put in the middle of only one of the two would shift the meaning of the
// words after it.
constexpr const char* kResultWords[] = {"ok", "failed", "refused", "cancelled", "unknown"};
// Bound to the order of Verdict in the same way.
constexpr const char* kVerdictWords[] = {"seen", "done", "failed", "gone"};

// Only the text is folded to lower case, so prefix must be given in lower case or it cannot match.
bool StartsWithNoCase(const std::string& text, const char* prefix) {
  std::size_t n = std::strlen(prefix);
  if (text.size() < n) return false;
  for (std::size_t i = 0; i < n; ++i)
    if (std::tolower(static_cast<unsigned char>(text[i])) != prefix[i]) return false;
  return true;
}

}  // namespace

const char* OperationText(Operation op) { return ops::LedgerWord(op); }

std::optional<Operation> ParseOperation(const std::string& text) { return ops::RecordedOperation(text); }

const char* ResultText(Result result) { return kResultWords[static_cast<int>(result)]; }

// The match is exact, case included; a word not in the table gives nullopt, which leaves the
// caller to decide what it means.
std::optional<Result> ParseResult(const std::string& text) {
  for (std::size_t i = 0; i < std::size(kResultWords); ++i)
    if (text == kResultWords[i]) return static_cast<Result>(i);
  return std::nullopt;
}

const char* VerdictText(Verdict verdict) { return kVerdictWords[static_cast<int>(verdict)]; }

std::optional<Verdict> ParseVerdict(const std::string& text) {
  for (std::size_t i = 0; i < std::size(kVerdictWords); ++i)
    if (text == kVerdictWords[i]) return static_cast<Verdict>(i);
  return std::nullopt;
}

std::string UtcText(std::int64_t ms) {
  // Zero is what an entry without an outcome holds as its outcome time, so that column prints
  // empty instead of as 1970.
  if (ms <= 0) return "";
  const std::time_t seconds = static_cast<std::time_t>(ms / 1000);
  std::tm tm{};
  // gmtime_r fills the local tm, where gmtime would share one buffer between threads. For 1500 ms
  // the result is 1970-01-01T00:00:01.500Z.
  gmtime_r(&seconds, &tm);
  // Room for the seven numbers at their widest, 11 characters each, with 7 separators and the
  // closing NUL: 85 bytes.
  char buf[96];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(ms % 1000));
  return buf;
}

const std::vector<std::string>& EntryColumns() {
  // EntryFields gives its values by position, so a column added, dropped or moved here needs the
  // same change there.
  static const std::vector<std::string> columns = {
      "time",         "station",         "operation",      "mac",      "address",    "outcome",
      "cause",        "firmware_before", "firmware_after", "uid_file", "uid_sha256", "package",
      "package_size", "package_sha256",  "outcome_time",   "id"};
  return columns;
}

std::vector<std::string> EntryFields(const Entry& e) {
  // Labels and prints share the columns of other operations: their UID stands under uid_file and
  // the print queue under package.
  const bool label = e.intent.operation == Operation::Label || e.intent.operation == Operation::Print;
  // A package size of -1 means no package and prints empty, while 0 is a real size and prints "0".
  return {UtcText(e.timeMs),
          e.station,
          OperationText(e.intent.operation),
          e.intent.mac,
          e.intent.address,
          ResultText(e.outcome.result),
          e.outcome.cause,
          e.intent.firmwareBefore,
          e.outcome.firmwareAfter,
          label ? e.intent.uid : e.intent.uidFile,
          e.intent.uidSha256,
          label ? e.intent.printQueue : e.intent.packageName,
          e.intent.packageSize >= 0 ? std::to_string(e.intent.packageSize) : "",
          e.intent.packageSha256,
          UtcText(e.outcomeTimeMs),
          e.id};
}

bool IsServerUri(const std::string& where) {
  return StartsWithNoCase(where, "postgresql://") || StartsWithNoCase(where, "postgres://");
}

Target ResolveTarget(const std::string& given, const std::string& folder) {
  // Without a folder the bare name is used, which is relative to the working directory.
  auto inFolder = [&](const char* name) { return folder.empty() ? std::string(name) : folder + "/" + name; };
  Target target;
  target.where = given;
  if (target.where.empty()) {
    const char* env = std::getenv("SORBECK_LEDGER");
    // A variable that is set but empty counts as not set.
    target.where = env && *env ? env : inFolder("ledger.sqlite");
  }
  target.spool = inFolder("ledger-spool.sqlite");
  return target;
}

std::string RedactUri(const std::string& uri) {
  std::size_t scheme = uri.find("://");
  if (scheme == std::string::npos) return uri;
  std::string out = uri;
  std::size_t start = scheme + 3;
  std::size_t authorityEnd = out.find_first_of("/?", start);
  if (authorityEnd == std::string::npos) authorityEnd = out.size();
  // Searching backwards finds the last "@" of the authority, so in "ann:p@w@db" the whole "p@w" is
  // taken as the password.
  std::size_t at = out.rfind('@', authorityEnd);
  if (at != std::string::npos && at >= start) {
    std::size_t colon = out.find(':', start);
    // A colon after the "@" belongs to the port, as in "ann@db:5432", and is left alone.
    if (colon != std::string::npos && colon < at) {
      out.replace(colon + 1, at - colon - 1, "***");
      // The replacement may have changed the length, so the end found earlier no longer fits: with
      // "pw" as password everything after it moved one place to the right.
      authorityEnd = out.find_first_of("/?", start);
      if (authorityEnd == std::string::npos) authorityEnd = out.size();
    }
  }
  std::size_t query = out.find('?', authorityEnd);
  if (query == std::string::npos) return out;
  std::string redacted = out.substr(0, query + 1);
  std::stringstream params(out.substr(query + 1));
  std::string param;
  for (bool first = true; std::getline(params, param, '&'); first = false) {
    if (!first) redacted += '&';
    redacted += StartsWithNoCase(param, "password=") ? "password=***" : param;
  }
  return redacted;
}

int CompareVersions(const std::string& a, const std::string& b) {
  std::size_t i = 0, j = 0;
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  while (i < a.size() && j < b.size()) {
    if (digit(a[i]) && digit(b[j])) {
      while (i < a.size() && a[i] == '0') ++i;
      while (j < b.size() && b[j] == '0') ++j;
      // Leading zeros are already skipped, so "007" equals "7" and a run of zeros is empty on both
      // sides.
      std::size_t ei = i, ej = j;
      while (ei < a.size() && digit(a[ei])) ++ei;
      while (ej < b.size() && digit(b[ej])) ++ej;
      // Without leading zeros the longer run is the larger number, so 10 beats 9 by length alone.
      // Nothing is converted to an integer, so a run of any length cannot overflow.
      if (ei - i != ej - j) return ei - i < ej - j ? -1 : 1;
      int c = a.compare(i, ei - i, b, j, ej - j);
      if (c) return c < 0 ? -1 : 1;
      i = ei;
      j = ej;
      continue;
    }
    int ca = std::tolower(static_cast<unsigned char>(a[i])), cb = std::tolower(static_cast<unsigned char>(b[j]));
    if (ca != cb) return ca < cb ? -1 : 1;
    ++i;
    ++j;
  }
  // All shared parts were equal, so the text with something left is the newer one: "5.9.1" is
  // newer than "5.9".
  if (i < a.size()) return 1;
  if (j < b.size()) return -1;
  return 0;
}

std::string Sha256Hex(const std::string& bytes) {
  // fromRawData does not copy the bytes; this holds because bytes outlives the call to hash.
  QByteArray digest = QCryptographicHash::hash(
      QByteArray::fromRawData(bytes.data(), static_cast<qsizetype>(bytes.size())), QCryptographicHash::Sha256);
  return digest.toHex().toStdString();
}

Answer<Entry> Ledger::UidFileHistory(const std::string& text) {
  HistoryFilter all;
  all.limit = SIZE_MAX;
  Answer<Entry> answer = History(all);
  // Stored texts went through CleanText, so the question must too, or a name with replaced bytes
  // would never match its own record.
  const std::string wanted = detail::CleanText(text);
  answer.rows.erase(
      std::remove_if(answer.rows.begin(), answer.rows.end(),
                     [&](const Entry& e) { return e.intent.uidFile != wanted && e.intent.uid != wanted; }),
      answer.rows.end());
  return answer;
}

Written Ledger::RecordSighting(const Sighting&) { return {"", {ErrorKind::Invalid, "this ledger keeps no sightings"}}; }

Written Ledger::RecordHeartbeat(const Heartbeat&) {
  return {"", {ErrorKind::Invalid, "this ledger keeps no heartbeats"}};
}

Answer<Entry> Ledger::UidGiven(const std::string& uidFile, const std::string& uidSha256) {
  HistoryFilter uids;
  uids.operation = Operation::SetUid;
  Answer<Entry> answer = History(uids);
  const std::string name = detail::CleanText(uidFile);
  answer.rows.erase(std::remove_if(answer.rows.begin(), answer.rows.end(),
                                   [&](const Entry& e) {
                                     // An empty name or hash must match nothing; otherwise it
                                     // would pick up the intents that have that field empty. With
                                     // both empty no row is left.
                                     return !(!name.empty() && e.intent.uidFile == name) &&
                                            !(!uidSha256.empty() && e.intent.uidSha256 == uidSha256);
                                   }),
                    answer.rows.end());
  return answer;
}

Answer<Entry> Ledger::EachEntry(const HistoryFilter& filter, const std::function<bool(const Entry&)>& each) {
  Answer<Entry> answer = History(filter);
  for (const Entry& e : answer.rows)
    if (!each(e)) break;
  // Cleared also when the callback stopped early; source, error and newer stay as History set
  // them.
  answer.rows.clear();
  return answer;
}

Counted Ledger::CountHistory(const HistoryFilter& filter) {
  HistoryFilter all = filter;
  all.limit = SIZE_MAX;
  const Answer<Entry> answer = History(all);
  // Records of an unknown operation count as well, since a limit counts them: 7 rows and 2 newer
  // ones give 9.
  return {answer.rows.size() + answer.newer, answer.source, answer.error};
}

Merged Ledger::Merge(const std::string&) { return {0, {ErrorKind::Invalid, "this ledger takes no older records"}}; }

namespace {

// why_ is const and there is no other state, so several threads can call this without a lock.
class UnavailableLedger : public Ledger {
 public:
  explicit UnavailableLedger(Error why) : why_(std::move(why)) {}
  Written RecordIntent(const Intent&) override { return {"", why_}; }
  Written RecordOutcome(const std::string&, const Outcome&) override { return {"", why_}; }
  Written RecordSighting(const Sighting&) override { return {"", why_}; }
  Written RecordHeartbeat(const Heartbeat&) override { return {"", why_}; }
  Answer<Entry> History(const HistoryFilter&) override { return {{}, Source::File, why_}; }
  Answer<DeviceFirmware> FirmwareBelow(const std::string&) override { return {{}, Source::File, why_}; }
  Answer<Entry> UnconfirmedUids() override { return {{}, Source::File, why_}; }
  State CurrentState() const override { return {State::Mode::Unavailable, 0, why_.message, {}}; }
  // Nothing can be waiting in a ledger that takes no records.
  bool Flush(std::chrono::milliseconds) override { return true; }
  std::string Describe() const override { return "no ledger"; }

 private:
  const Error why_;
};

}  // namespace

std::unique_ptr<Ledger> Unavailable(Error why) {
  // An error of kind None would make every refused write look like a success with an empty id, so
  // it is replaced by a real one.
  if (!why) why = {ErrorKind::Invalid, "no ledger"};
  return std::make_unique<UnavailableLedger>(std::move(why));
}

Opened Open(const std::string& where, const OpenOptions& options) { return OpenWithClock(where, options, {}); }

Opened OpenWithClock(const std::string& where, const OpenOptions& options, std::function<std::int64_t()> clock) {
  Opened opened;
  if (where.empty()) {
    opened.error = {ErrorKind::Invalid, "no ledger named"};
    return opened;
  }
  std::string station = options.station.empty() ? detail::DefaultStation() : detail::CleanText(options.station);
  bool server = IsServerUri(where);
  if (server && options.spool.empty()) {
    opened.error = {ErrorKind::Invalid, "a server ledger needs a local spool file"};
    return opened;
  }
  if (server) return detail::OpenServerLedger(where, options, station, std::move(clock));
  // Either call reports through opened.error and returns null on failure, so ledger stays null as
  // well. An empty clock is passed on, and FileLedger then uses NowMs.
  std::unique_ptr<detail::SqliteFile> file =
      options.readOnly ? detail::SqliteFile::OpenForReading(where, options.busyTimeoutMs, &opened.error)
                       : detail::SqliteFile::Open(where, options.busyTimeoutMs, &opened.error);
  if (file) opened.ledger = std::make_unique<detail::FileLedger>(std::move(file), where, station, clock);
  return opened;
}

}  // namespace ledger
