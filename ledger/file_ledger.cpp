// The SQLite ledger: every write a transaction of its own, on disk when it returns.
#include <utility>

#include "ledger/private/store.h"

namespace ledger::detail {

FileLedger::FileLedger(std::unique_ptr<SqliteFile> file, std::string path, std::string station,
                       std::function<std::int64_t()> clock)
    : clock_(clock ? std::move(clock) : std::function<std::int64_t()>(&NowMs)),
      file_(std::move(file)),
      path_(std::move(path)),
      station_(std::move(station)) {}

// Two records in one millisecond (a change and the next one, a batch of sightings)
// would tie, and a reader's "newest first" would put them in any order. Each record is
// stamped a millisecond after this ledger's previous one; a clock set back by more than
// a second is followed, since no order across it can be known.
std::int64_t FileLedger::Stamp() {
  std::int64_t now = clock_();
  if (now <= lastMs_ && lastMs_ - now < 1000) now = lastMs_ + 1;
  lastMs_ = now;
  return now;
}

Written FileLedger::RecordIntent(const Intent& intent) {
  IntentRow row;
  Written written;
  written.error = NewId(&row.id);
  if (written.error) return written;
  row.station = station_;
  row.intent = CleanIntent(intent);
  std::lock_guard<std::mutex> lock(mutex_);
  row.timeMs = Stamp();
  written.error = file_->InsertIntent(row);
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
  row.timeMs = Stamp();
  written.error = file_->InsertOutcome(row);
  if (!written.error) written.id = std::move(row.id);
  return written;
}

template <class Record, class Insert>
Written FileLedger::Write(Record record, Insert insert) {
  Stamped<Record> row;
  Written written;
  written.error = NewId(&row.id);
  if (written.error) return written;
  row.station = station_;
  row.record = std::move(record);
  std::lock_guard<std::mutex> lock(mutex_);
  row.timeMs = Stamp();
  written.error = (file_.get()->*insert)(row);
  if (!written.error) written.id = std::move(row.id);
  return written;
}

Written FileLedger::RecordSighting(const Sighting& sighting) {
  return Write(CleanSighting(sighting), &SqliteFile::InsertSighting);
}

Written FileLedger::RecordHeartbeat(const Heartbeat& heartbeat) {
  return Write(CleanHeartbeat(heartbeat), &SqliteFile::InsertHeartbeat);
}

template <class Answer, class Ask>
Answer FileLedger::Locked(Ask ask) {
  std::lock_guard<std::mutex> lock(mutex_);
  Answer answer = ask(*file_);
  answer.source = Source::File;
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

}  // namespace ledger::detail
