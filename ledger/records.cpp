// Records as both stores keep them: ids, times, cleaned texts, and the mapping
// between rows and columns.
#include <sys/random.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>

#include "ledger/private/store.h"

namespace ledger::detail {

// Maps records to statement parameters and rows back to records, and prepares the ids, times and
// texts that go into them. The column lists, the Params functions and the Read functions share one
// column order by position, so a changed column must be changed in all of them and in the counts
// in store.h. The Params functions bind texts as they get them, so cleaning has to happen before.
// Reading keeps damaged rows apart from sound ones that use a word this version does not know.
const char* const kIntentColumns =
    "id, time_ms, station, operation, mac, address, firmware_before, uid_file, uid_sha256, package_name, "
    "package_size, package_sha256";
// With intent_id at index 1, the time is at index 2 here; in the other three lists it is at index
// 1.
const char* const kOutcomeColumns = "id, intent_id, time_ms, station, result, cause, firmware_after";
const char* const kSightingColumns = "id, time_ms, station, mac, address, firmware, uid, verdict, cause";
const char* const kHeartbeatColumns =
    "id, time_ms, station, version, started_ms, interval_ms, last, done, failed, working, waiting, gone, activity";

// Indexes that the factory view's questions run on: a day's sightings, a device's,
// who reported a UID, what was seen at an address; the newest heartbeat of each
// station; the UIDs given to a device, the devices given a UID, the prints of a UID (an
// older version's label records with a queue are prints).
// Partial indexes hold only the rows their question reads, so writers pay little.
const char* const kFactorySchema =
    "CREATE TABLE IF NOT EXISTS ledger_sightings ("
    " id TEXT PRIMARY KEY NOT NULL, time_ms BIGINT NOT NULL, station TEXT NOT NULL, mac TEXT NOT NULL,"
    " address TEXT NOT NULL, firmware TEXT NOT NULL, uid TEXT NOT NULL, verdict TEXT NOT NULL, cause TEXT NOT NULL);"
    "CREATE INDEX IF NOT EXISTS ledger_sightings_time ON ledger_sightings (time_ms);"
    "CREATE INDEX IF NOT EXISTS ledger_sightings_mac ON ledger_sightings (mac, time_ms);"
    "CREATE INDEX IF NOT EXISTS ledger_sightings_uid ON ledger_sightings (uid, mac) WHERE uid <> '';"
    "CREATE INDEX IF NOT EXISTS ledger_sightings_address ON ledger_sightings (address);"
    "CREATE TABLE IF NOT EXISTS ledger_heartbeats ("
    " id TEXT PRIMARY KEY NOT NULL, time_ms BIGINT NOT NULL, station TEXT NOT NULL, version TEXT NOT NULL,"
    " started_ms BIGINT NOT NULL, interval_ms BIGINT NOT NULL, last INTEGER NOT NULL, done BIGINT NOT NULL,"
    " failed BIGINT NOT NULL, working BIGINT NOT NULL, waiting BIGINT NOT NULL, gone BIGINT NOT NULL,"
    " activity TEXT NOT NULL);"
    "CREATE INDEX IF NOT EXISTS ledger_heartbeats_station ON ledger_heartbeats (station, time_ms);"
    "CREATE INDEX IF NOT EXISTS ledger_intents_uid_mac ON ledger_intents (mac, uid_sha256) WHERE operation = 'uid';"
    "CREATE INDEX IF NOT EXISTS ledger_intents_uid_digest ON ledger_intents (uid_sha256, mac)"
    " WHERE operation = 'uid';"
    "CREATE INDEX IF NOT EXISTS ledger_intents_printed ON ledger_intents (uid_file)"
    " WHERE operation = 'print' OR (operation = 'label' AND package_name <> '');"
    "CREATE INDEX IF NOT EXISTS ledger_intents_address ON ledger_intents (address);"
    "CREATE INDEX IF NOT EXISTS ledger_outcomes_time ON ledger_outcomes (time_ms);";

// An id is 128 random bits as 32 hex digits, so stations can make ids without asking each other.
// On failure `id` is left as it was.
Error NewId(std::string* id) {
  unsigned char bytes[16];
  std::size_t got = 0;
  while (got < sizeof bytes) {
    ssize_t n = getrandom(bytes + got, sizeof bytes - got, 0);
    // A signal may interrupt the call before any byte arrives, which is no failure. The call may
    // also give fewer bytes than asked, so the loop goes on from `got`.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return {ErrorKind::Io, std::string("no random bytes for a record id: ") + std::strerror(errno)};
    got += static_cast<std::size_t>(n);
  }
  static const char digits[] = "0123456789abcdef";
  id->clear();
  for (unsigned char b : bytes) {
    // High half first: the byte 0x3f becomes "3f".
    id->push_back(digits[b >> 4]);
    id->push_back(digits[b & 15]);
  }
  return {};
}

// This is the wall clock, which can be set back, so two calls need not ascend. Code that needs an
// order must see to it itself.
std::int64_t NowMs() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

namespace {

// Length of the valid UTF-8 sequence at s[i], or 0 when it is not one (or is NUL).
std::size_t Utf8Length(const std::string& s, std::size_t i) {
  // Plain char may be signed, and then bytes from 0x80 up would compare as negative.
  auto at = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char b = at(i);
  if (b == 0) return 0;
  if (b < 0x80) return 1;
  std::size_t len = 0;
  unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  // 0xC0 and 0xC1 could only begin overlong forms, and 0x80 to 0xBF only continue a sequence, so
  // all of these fall through to the final 0.
  if (b >= 0xC2 && b <= 0xDF) {
    len = 2;
  } else if (b >= 0xE0 && b <= 0xEF) {
    len = 3;
    if (b == 0xE0) lo = 0xA0;  // overlong
    if (b == 0xED) hi = 0x9F;  // surrogates
  } else if (b >= 0xF0 && b <= 0xF4) {
    len = 4;
    if (b == 0xF0) lo = 0x90;  // overlong
    if (b == 0xF4) hi = 0x8F;  // beyond U+10FFFF
  } else {
    return 0;
  }
  // This must come before the bytes after the first are read: a sequence cut off by the end of the
  // text counts as invalid.
  if (i + len > s.size()) return 0;
  if (at(i + 1) < lo || at(i + 1) > hi) return 0;
  // Only the second byte has a narrowed range. For E2 82 AC the second passes the check above, the
  // third passes here, and the length is 3.
  for (std::size_t k = 2; k < len; ++k)
    if (at(i + k) < 0x80 || at(i + k) > 0xBF) return 0;
  return len;
}

}  // namespace

// PostgreSQL refuses text that is not UTF-8 or holds NUL: one such byte from a device
// would stop every upload behind it, so both stores keep the same cleaned text.
std::string CleanText(const std::string& text) {
  // U+FFFD in UTF-8, three bytes long. It is valid text itself, so cleaning a cleaned text changes
  // nothing.
  static const char kReplacement[] = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(std::min(text.size(), kMaxText));
  for (std::size_t i = 0; i < text.size();) {
    std::size_t len = Utf8Length(text, i);
    const char* piece = len ? text.data() + i : kReplacement;
    std::size_t pieceLen = len ? len : 3;
    // The limit counts bytes of output, which can outgrow the input: "a", 0xFF, "b" is three bytes
    // and becomes five. A piece that does not fit whole ends the text, so no character is cut in
    // two.
    if (out.size() + pieceLen > kMaxText) break;
    out.append(piece, pieceLen);
    // An invalid byte is replaced alone and reading resumes at the very next one, so valid text
    // after it survives.
    i += len ? len : 1;
  }
  return out;
}

std::string CleanMac(const std::string& mac) {
  std::string out = CleanText(mac);
  // Only ASCII letters change, whatever the locale. Bytes of longer UTF-8 sequences lie outside
  // 'A' to 'Z', so the text stays valid.
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

Intent CleanIntent(const Intent& in) {
  Intent out = in;
  out.mac = CleanMac(out.mac);
  // A text field missing from this list would reach the stores uncleaned, so a new field of Intent
  // belongs here too.
  for (std::string* s : {&out.address, &out.firmwareBefore, &out.uidFile, &out.uidSha256, &out.uid, &out.printQueue,
                         &out.packageName, &out.packageSha256})
    *s = CleanText(*s);
  // Every negative size becomes -1: -7 is stored as -1, while 0 stays 0.
  if (out.packageSize < -1) out.packageSize = -1;
  return out;
}

Outcome CleanOutcome(const Outcome& in) {
  Outcome out = in;
  out.cause = CleanText(out.cause);
  out.firmwareAfter = CleanText(out.firmwareAfter);
  return out;
}

Sighting CleanSighting(const Sighting& in) {
  Sighting out = in;
  // The same form as in intents, so a device's sightings and its operations can be matched by MAC.
  out.mac = CleanMac(out.mac);
  for (std::string* s : {&out.address, &out.firmware, &out.uid, &out.cause}) *s = CleanText(*s);
  return out;
}

Heartbeat CleanHeartbeat(const Heartbeat& in) {
  Heartbeat out = in;
  out.version = CleanText(out.version);
  out.activity = CleanText(out.activity);
  return out;
}

std::string DefaultStation() {
  char name[256] = {};
  // A name that fills the buffer may come without a terminating NUL. The zeroed array and the byte
  // held back supply one.
  if (gethostname(name, sizeof name - 1) != 0 || !name[0]) return "unknown";
  return CleanText(name);
}

namespace {

// A label's or a print's UID and queue are kept in the columns of a UID file's name and
// a package's, as the label records of older versions keep them; a UID record keeps
// the UID the device reported before it in the package's column, which it has no use
// for.
bool LabelRecord(Operation op) { return op == Operation::Label || op == Operation::Print; }

// The result refers into the intent passed in, so it must not outlive it. ReadIntentRow makes the
// same choice in reverse.
const std::string& PackageColumn(const Intent& i) {
  if (LabelRecord(i.operation)) return i.printQueue;
  return i.operation == Operation::SetUid ? i.uid : i.packageName;
}

}  // namespace

// The order is that of kIntentColumns. A print with UID "U1" and queue "Q1" stores "U1" as
// uid_file and "Q1" as package_name; its own uidFile and packageName are not stored.
std::vector<Param> IntentParams(const IntentRow& r) {
  const Intent& i = r.intent;
  const bool label = LabelRecord(i.operation);
  return {Param::Text(r.id),
          Param::Number(r.timeMs),
          Param::Text(r.station),
          Param::Text(OperationText(i.operation)),
          Param::Text(i.mac),
          Param::Text(i.address),
          Param::Text(i.firmwareBefore),
          Param::Text(label ? i.uid : i.uidFile),
          Param::Text(i.uidSha256),
          Param::Text(PackageColumn(i)),
          Param::Number(i.packageSize),
          Param::Text(i.packageSha256)};
}

// The result must be a definite one: ReadOutcomeRow takes a stored "unknown" for damage.
std::vector<Param> OutcomeParams(const OutcomeRow& r) {
  return {Param::Text(r.id),
          Param::Text(r.intentId),
          Param::Number(r.timeMs),
          Param::Text(r.station),
          Param::Text(ResultText(r.outcome.result)),
          Param::Text(r.outcome.cause),
          Param::Text(r.outcome.firmwareAfter)};
}

std::vector<Param> SightingParams(const SightingRow& r) {
  const Sighting& s = r.record;
  return {Param::Text(r.id),      Param::Number(r.timeMs), Param::Text(r.station), Param::Text(s.mac),
          Param::Text(s.address), Param::Text(s.firmware), Param::Text(s.uid),     Param::Text(VerdictText(s.verdict)),
          Param::Text(s.cause)};
}

// `last` is stored as a number, and ReadHeartbeatRow takes anything but 0 as set.
std::vector<Param> HeartbeatParams(const HeartbeatRow& r) {
  const Heartbeat& h = r.record;
  return {Param::Text(r.id),          Param::Number(r.timeMs),     Param::Text(r.station),   Param::Text(h.version),
          Param::Number(h.startedMs), Param::Number(h.intervalMs), Param::Number(h.last),    Param::Number(h.done),
          Param::Number(h.failed),    Param::Number(h.working),    Param::Number(h.waiting), Param::Number(h.gone),
          Param::Text(h.activity)};
}

namespace {

bool Number(const std::optional<std::string>& text, std::int64_t* out) {
  if (!text || text->empty()) return false;
  // strtoll sets errno on overflow but does not clear it on success, so an old value would look
  // like a failure here.
  errno = 0;
  char* end = nullptr;
  long long v = std::strtoll(text->c_str(), &end, 10);
  // The whole text must be a number in range: "-5" passes, "12x" does not. On failure `out` keeps
  // its value.
  if (errno || *end) return false;
  *out = v;
  return true;
}

}  // namespace

RowRead ReadIntentRow(const Row& row, std::size_t at, IntentRow* out) {
  if (row.size() < at + kIntentColumnCount) return RowRead::Malformed;
  auto text = [&](std::size_t k) { return row[at + k].value_or(std::string()); };
  // The id, operation, time and size are required; NULL in another column reads as empty text.
  if (!row[at] || !row[at + 3] || text(3).empty() || !Number(row[at + 1], &out->timeMs) ||
      !Number(row[at + 10], &out->intent.packageSize))
    return RowRead::Malformed;
  const std::optional<Operation> op = ParseOperation(text(3));
  out->id = text(0);
  out->station = text(2);
  out->intent.mac = text(4);
  out->intent.address = text(5);
  out->intent.firmwareBefore = text(6);
  out->intent.uidSha256 = text(8);
  out->intent.packageSha256 = text(11);
  // The columns at 7 and 9 mean different things for different operations, so with an unknown one
  // they are left unread. The fields set above stay filled.
  if (!op) return RowRead::Newer;
  // Older versions kept a printed label as a label record with its queue.
  out->intent.operation = *op == Operation::Label && !text(9).empty() ? Operation::Print : *op;
  // The stored word decides, and both label and print use this layout. A 'label' row with queue
  // "Q1" thus becomes a Print with its UID and queue in place.
  if (LabelRecord(*op)) {
    out->intent.uid = text(7);
    out->intent.printQueue = text(9);
  } else if (*op == Operation::SetUid) {
    out->intent.uidFile = text(7);
    out->intent.uid = text(9);
  } else {
    out->intent.uidFile = text(7);
    out->intent.packageName = text(9);
  }
  return RowRead::Ok;
}

RowRead ReadOutcomeRow(const Row& row, std::size_t at, OutcomeRow* out) {
  if (row.size() < at + kOutcomeColumnCount) return RowRead::Malformed;
  auto text = [&](std::size_t k) { return row[at + k].value_or(std::string()); };
  // An unrecognised word gives no value, which differs from Result::Unknown. The check below
  // therefore lets it through, to be reported as Newer.
  const std::optional<Result> result = ParseResult(text(4));
  // "unknown" is never written: it is what no outcome reads as.
  if (!row[at] || text(4).empty() || result == Result::Unknown || !Number(row[at + 2], &out->timeMs))
    return RowRead::Malformed;
  out->id = text(0);
  out->intentId = text(1);
  out->station = text(3);
  out->outcome.cause = text(5);
  out->outcome.firmwareAfter = text(6);
  // outcome.result is not set in this case; ReadEntry puts Unknown there itself.
  if (!result) return RowRead::Newer;
  out->outcome.result = *result;
  return RowRead::Ok;
}

RowRead ReadSightingRow(const Row& row, std::size_t at, SightingRow* out) {
  if (row.size() < at + kSightingColumnCount) return RowRead::Malformed;
  auto text = [&](std::size_t k) { return row[at + k].value_or(std::string()); };
  // A missing verdict is damage, while one that is present but not recognised makes the row Newer
  // further down.
  if (!row[at] || text(7).empty() || !Number(row[at + 1], &out->timeMs)) return RowRead::Malformed;
  out->id = text(0);
  out->station = text(2);
  out->record.mac = text(3);
  out->record.address = text(4);
  out->record.firmware = text(5);
  out->record.uid = text(6);
  out->record.cause = text(8);
  const std::optional<Verdict> verdict = ParseVerdict(text(7));
  if (!verdict) return RowRead::Newer;
  out->record.verdict = *verdict;
  return RowRead::Ok;
}

RowRead ReadHeartbeatRow(const Row& row, std::size_t at, HeartbeatRow* out) {
  if (row.size() < at + kHeartbeatColumnCount) return RowRead::Malformed;
  Heartbeat& h = out->record;
  std::int64_t last = 0;
  // Entry k belongs to column at + 1 + k: `last`, at k = 5, is column 6. The two null entries hold
  // the places of station and version, which are texts. Reordering kHeartbeatColumns means
  // reordering this table.
  std::int64_t* numbers[] = {&out->timeMs, nullptr,   nullptr,    &h.startedMs, &h.intervalMs, &last,
                             &h.done,      &h.failed, &h.working, &h.waiting,   &h.gone};
  // Numbers are written to `out` as they are read, so after Malformed it may be half filled and
  // must not be used.
  for (std::size_t k = 0; k < std::size(numbers); ++k)
    if (numbers[k] && !Number(row[at + 1 + k], numbers[k])) return RowRead::Malformed;
  if (!row[at]) return RowRead::Malformed;
  out->id = *row[at];
  out->station = row[at + 2].value_or(std::string());
  h.version = row[at + 3].value_or(std::string());
  h.last = last != 0;
  h.activity = row[at + 12].value_or(std::string());
  // No column here holds a word to be parsed, so a heartbeat is never Newer.
  return RowRead::Ok;
}

// False covers both damage and a verdict unknown here; a caller that must tell them apart needs
// ReadSightingRow.
bool ReadSighting(const Row& row, std::size_t at, SightingRow* out) {
  return ReadSightingRow(row, at, out) == RowRead::Ok;
}

bool ReadHeartbeat(const Row& row, std::size_t at, HeartbeatRow* out) {
  return ReadHeartbeatRow(row, at, out) == RowRead::Ok;
}

bool ReadIntent(const Row& row, std::size_t at, IntentRow* out) { return ReadIntentRow(row, at, out) == RowRead::Ok; }

// A result word from a newer version gives false here, although ReadEntry would still show such an
// entry.
bool ReadOutcome(const Row& row, std::size_t at, OutcomeRow* out) {
  return ReadOutcomeRow(row, at, out) == RowRead::Ok;
}

}  // namespace ledger::detail
