// The SQLite ledger: every write a transaction of its own, on disk when it returns.
#include <utility>

#include "ledger/private/store.h"

namespace ledger::detail {

// Keeps the ledger in one SQLite file and lets several threads use it. Writers draw an id and
// clean the texts first, then take mutex_, ask Refusal, stamp the row, insert it and pass the
// error to NoteDamage. Readers go through Locked, which holds the same mutex_ but does not ask
// Refusal, so a ledger that takes no more records can still be questioned. The damage text has a
// lock of its own, taken inside mutex_ and not the other way round, so CurrentState does not wait
// behind a long query.
FileLedger::FileLedger(std::unique_ptr<SqliteFile> file, std::string path, std::string station,
                       std::function<std::int64_t()> clock)
    : clock_(clock ? std::move(clock) : std::function<std::int64_t()>(&NowMs)),
      file_(std::move(file)),
      path_(std::move(path)),
      station_(std::move(station)) {}

// Two records in one millisecond (a change and the next one, a batch of sightings)
// would tie, and a reader's "newest first" would put them in any order. Each record is
// stamped a millisecond after this ledger's previous one; a clock set back by more than
// a second is followed, since no order across it can be known. The clock is judged by
// its own readings, not by the stamps, which a burst of records runs ahead of it.
std::int64_t FileLedger::Stamp() {
  std::int64_t now = clock_();
  // With a last reading of 5000 and a last stamp of 5003, a reading of 4500 is within the second
  // and gets 5004, while 3000 counts as set back and is stamped 3000. The caller must hold mutex_,
  // which guards both fields.
  const bool setBack = now < lastClockMs_ - 1000;
  // Keeps the raw reading, before the next line may raise now. If the stamp were kept instead, a
  // burst that ran 2000 ms ahead would make the next true reading look like a clock set back.
  lastClockMs_ = now;
  if (!setBack && now <= lastMs_) now = lastMs_ + 1;
  lastMs_ = now;
  return now;
}

Error FileLedger::Refusal() const {
  std::lock_guard<std::mutex> lock(damageMutex_);
  if (damage_.empty()) return {};
  return {ErrorKind::NotALedger, damage_ + "; it takes no more records (move it aside, or name another ledger)"};
}

void FileLedger::NoteDamage(const Error& error) {
  std::lock_guard<std::mutex> lock(damageMutex_);
  // The first damage message stays for the life of this object. Other kinds, such as Busy or Full,
  // are not kept, so a later record may still succeed.
  if (error.kind == ErrorKind::NotALedger && damage_.empty()) damage_ = error.message;
}

State FileLedger::CurrentState() const {
  State state;
  if (const Error refusal = Refusal()) {
    state.mode = State::Mode::Unavailable;
    state.problem = refusal.message;
  }
  return state;
}

Written FileLedger::RecordIntent(const Intent& intent) {
  IntentRow row;
  Written written;
  written.error = NewId(&row.id);
  if (written.error) return written;
  row.station = station_;
  row.intent = CleanIntent(intent);
  // Stamping and inserting under one lock makes the order of the stamps the order of the inserts.
  std::lock_guard<std::mutex> lock(mutex_);
  if ((written.error = Refusal())) return written;
  row.timeMs = Stamp();
  written.error = file_->InsertIntent(row);
  NoteDamage(written.error);
  // The id is handed out only once the row is in, so a caller never holds the id of an intent that
  // was not recorded.
  if (!written.error) written.id = std::move(row.id);
  return written;
}

Written FileLedger::RecordOutcome(const std::string& intentId, const Outcome& outcome) {
  Written written;
  if (outcome.result == Result::Unknown) {
    written.error = {ErrorKind::Invalid, "an outcome must say how the operation ended"};
    return written;
  }
  OutcomeRow row;
  written.error = NewId(&row.id);
  if (written.error) return written;
  row.intentId = intentId;
  row.station = station_;
  row.outcome = CleanOutcome(outcome);
  std::lock_guard<std::mutex> lock(mutex_);
  if ((written.error = Refusal())) return written;
  row.timeMs = Stamp();
  written.error = file_->InsertOutcome(row);
  NoteDamage(written.error);
  if (!written.error) written.id = std::move(row.id);
  return written;
}

// Takes the cleaned record and a pointer to the SqliteFile method that stores its type; both kinds
// of record follow the same steps as an intent.
template <class Record, class Insert>
Written FileLedger::Write(Record record, Insert insert) {
  Stamped<Record> row;
  Written written;
  written.error = NewId(&row.id);
  if (written.error) return written;
  row.station = station_;
  row.record = std::move(record);
  std::lock_guard<std::mutex> lock(mutex_);
  if ((written.error = Refusal())) return written;
  row.timeMs = Stamp();
  written.error = (file_.get()->*insert)(row);
  NoteDamage(written.error);
  if (!written.error) written.id = std::move(row.id);
  return written;
}

Written FileLedger::RecordSighting(const Sighting& sighting) {
  return Write(CleanSighting(sighting), &SqliteFile::InsertSighting);
}

Written FileLedger::RecordHeartbeat(const Heartbeat& heartbeat) {
  return Write(CleanHeartbeat(heartbeat), &SqliteFile::InsertHeartbeat);
}

// Answer cannot be deduced from the arguments, so each caller names it.
template <class Answer, class Ask>
Answer FileLedger::Locked(Ask ask) {
  std::lock_guard<std::mutex> lock(mutex_);
  Answer answer = ask(*file_);
  answer.source = Source::File;
  NoteDamage(answer.error);
  return answer;
}

Answer<Entry> FileLedger::History(const HistoryFilter& filter) {
  return Locked<Answer<Entry>>([&](SqlSource& s) { return QueryHistory(s, filter); });
}

Answer<DeviceFirmware> FileLedger::FirmwareBelow(const std::string& version) {
  return Locked<Answer<DeviceFirmware>>([&](SqlSource& s) { return QueryFirmwareBelow(s, version); });
}

Answer<Entry> FileLedger::UnconfirmedUids() {
  return Locked<Answer<Entry>>([&](SqlSource& s) { return QueryUnconfirmedUids(s); });
}

Answer<Entry> FileLedger::UidFileHistory(const std::string& uidFile) {
  return Locked<Answer<Entry>>([&](SqlSource& s) { return QueryUidFile(s, uidFile); });
}

Answer<Entry> FileLedger::UidGiven(const std::string& uidFile, const std::string& uidSha256) {
  return Locked<Answer<Entry>>([&](SqlSource& s) { return QueryUidGiven(s, uidFile, uidSha256); });
}

Answer<Entry> FileLedger::EachEntry(const HistoryFilter& filter, const std::function<bool(const Entry&)>& each) {
  // The callback runs while mutex_ is held: if it recorded to or questioned this same ledger it
  // would wait for itself.
  return Locked<Answer<Entry>>([&](SqlSource& s) { return EachHistory(s, filter, each); });
}

Counted FileLedger::CountHistory(const HistoryFilter& filter) {
  return Locked<Counted>([&](SqlSource& s) { return QueryCount(s, filter); });
}

Merged FileLedger::Merge(const std::string& olderFile) {
  std::lock_guard<std::mutex> lock(mutex_);
  Merged merged;
  if ((merged.error = Refusal())) return merged;
  // No Stamp here, because the copied records keep their own times.
  merged.error = file_->Import(olderFile, &merged.records);
  return merged;
}

}  // namespace ledger::detail
