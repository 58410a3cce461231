/*
 * Answers questions about a production line from an SQLite file or a PostgreSQL server and shapes
 * the rows into typed answers. A call on FactoryView goes through View::Ask, which takes the lock,
 * gets a source from FileView or ServerView, looks for the factory tables and hands a Questions
 * object to a lambda. Questions runs the SQL and groups the rows in memory. Alerts and
 * FirmwareBelow also pass through a cache keyed by the stamp that Changes builds. A server is
 * first contacted when a question is asked, not in Open.
 */
#include "ledger/factory.h"

#include <algorithm>
#include <cstdlib>
#include <map>
#include <mutex>
#include <set>
#include <tuple>
#include <unordered_map>

#include "ledger/private/pg.h"

namespace ledger {

// The enum's value is the index into the words, so their order must follow AlertKind: LabelTwice
// is 2 and gives "label-twice". A new kind needs its word at the same position, or the index runs
// past the array.
const char* AlertKindText(AlertKind kind) {
  static const char* const words[] = {"two-uids", "uid-on-two-devices", "label-twice"};
  return words[static_cast<int>(kind)];
}

namespace detail {
namespace {

constexpr std::int64_t kHourMs = 3'600'000;

// NULL and text that does not start with a number both give 0; a caller that must tell a missing
// value from 0 has to test the cell itself.
std::int64_t Int(const std::optional<std::string>& text) { return text ? std::strtoll(text->c_str(), nullptr, 10) : 0; }

// NULL becomes empty text. Changes relies on this, as max() over an empty table is NULL.
std::string Text(const std::optional<std::string>& text) { return text.value_or(std::string()); }

// The questions, over one source; `server` picks the one statement that differs.
class Questions {
 public:
  // Keeps a reference to the source, so Ask builds a new instance for each question while it holds
  // the lock. `factoryTables` decides whether the sightings and heartbeats tables may be named: a
  // statement that names a missing table fails as a whole.
  Questions(SqlSource& source, bool server, bool factoryTables)
      : source_(source), server_(server), factoryTables_(factoryTables) {}

  // Without the factory tables the answer is empty, not an error. The ORDER BY matters: the map
  // below is overwritten row by row, and only time order leaves the newest verdict in it.
  Answer<HourCount> Throughput(const Range& range) {
    Answer<HourCount> answer;
    if (!factoryTables_) return answer;
    std::vector<Row> rows;
    answer.error = source_.Query(
        "SELECT station, mac, verdict, time_ms FROM ledger_sightings"
        " WHERE time_ms >= ? AND time_ms < ? AND verdict <> 'seen' ORDER BY time_ms, id",
        {Param::Number(range.fromMs), Param::Number(range.toMs)}, &rows);
    if (answer.error) return answer;
    // The last verdict wins: per hour for the chart, over the range for the totals.
    std::map<std::tuple<std::string, int, std::string>, Verdict> last;
    for (const Row& row : rows) {
      const std::optional<Verdict> verdict = ParseVerdict(Text(row[2]));
      // A verdict that cannot be parsed is counted and skipped, so an earlier one on the same
      // device stays in force.
      if (!verdict) {
        ++answer.newer;
        continue;
      }
      // The WHERE clause keeps times from fromMs on, so no real hour can collide with the -1 of
      // the totals. A row 5,400,000 ms after the start falls in hour 1.
      const int hour = static_cast<int>((Int(row[3]) - range.fromMs) / kHourMs);
      last[{Text(row[0]), hour, Text(row[1])}] = *verdict;
      // The total needs its own entry, as adding up the hours would count a device twice: one that
      // failed in hour 0 and was done in hour 1 counts in both hours, but only as done in the
      // total.
      last[{Text(row[0]), -1, Text(row[1])}] = *verdict;
    }
    // The MAC leaves the key here, so each remaining verdict adds one device to its station and
    // hour. The map's order puts a station's total (-1) before its hours.
    std::map<std::pair<std::string, int>, HourCount> counts;
    for (const auto& [key, verdict] : last) {
      HourCount& c = counts[{std::get<0>(key), std::get<1>(key)}];
      c.station = std::get<0>(key);
      c.hour = std::get<1>(key);
      if (verdict == Verdict::Done) ++c.done;
      if (verdict == Verdict::Failed) ++c.failed;
      if (verdict == Verdict::Gone) ++c.gone;
    }
    for (auto& [key, count] : counts) answer.rows.push_back(std::move(count));
    return answer;
  }

  // The range applies to when the intent began, not to when its outcome was recorded: work begun
  // just before the range's end and failed after it still belongs to this range.
  Answer<CauseGroup> FailureCauses(const Range& range) {
    Answer<CauseGroup> answer;
    std::vector<Row> rows;
    answer.error = source_.Query(
        "SELECT i.mac, i.address, i.station, i.operation, i.time_ms, i.id, o.cause, o.result"
        " FROM ledger_intents i JOIN ledger_outcomes o ON o.intent_id = i.id"
        " WHERE i.time_ms >= ? AND i.time_ms < ? AND o.result IN ('failed', 'refused')"
        " ORDER BY i.time_ms DESC, i.id DESC",
        {Param::Number(range.fromMs), Param::Number(range.toMs)}, &rows);
    if (answer.error) return answer;
    std::map<std::string, CauseGroup> groups;
    std::set<std::pair<std::string, std::string>> listed;  // cause, MAC
    for (const Row& row : rows) {
      const std::optional<Operation> operation = ParseOperation(Text(row[3]));
      // Skipped before the group is made, so a cause found only on such rows gets no empty group.
      if (!operation) {
        ++answer.newer;
        continue;
      }
      const std::string cause = Text(row[6]);
      CauseGroup& group = groups[cause];
      group.cause = cause;
      ++group.failures;
      // Rows come newest first, so the first one for a cause and MAC is the device's newest
      // failure; later ones only raise the count. Three failures of one device for one cause give
      // failures 3 and one device. A device that failed for two causes is listed under both.
      if (!listed.emplace(cause, Text(row[0])).second) continue;
      FailedDevice d;
      d.mac = Text(row[0]);
      d.address = Text(row[1]);
      d.station = Text(row[2]);
      d.operation = *operation;
      d.result = ParseResult(Text(row[7])).value_or(Result::Failed);
      d.timeMs = Int(row[4]);
      d.intentId = Text(row[5]);
      group.devices.push_back(std::move(d));
    }
    for (auto& [cause, group] : groups) answer.rows.push_back(std::move(group));
    // Devices count before failures: a cause with 3 devices and 3 failures precedes one with 2
    // devices and 9 failures. Full ties keep the map's order, by cause.
    std::stable_sort(answer.rows.begin(), answer.rows.end(), [](const CauseGroup& a, const CauseGroup& b) {
      return a.devices.size() != b.devices.size() ? a.devices.size() > b.devices.size() : a.failures > b.failures;
    });
    return answer;
  }

  // Every details statement returns the same five columns, so one loop serves all the questions:
  // group by subject, collect the keys that must differ, and raise an alert from two keys on.
  // Candidates are found without their outcomes, so one can still drop out: a device given files A
  // and B, of which only A ended ok, has one key left.
  Answer<Alert> Alerts() {
    Answer<Alert> answer;
    // Each question first finds its few candidates on a partial index alone, and only
    // then asks which of their records ended well.
// A print's record, or an older version's label record that went to a queue: the
// predicate of their partial index, word for word, so that both stores use it.
#define PRINTED "(operation = 'print' OR (operation = 'label' AND package_name <> ''))"
    struct Question {
      AlertKind kind;
      // Marks a question over the sightings, which is passed over when the ledger lacks that
      // table.
      bool reported;
      // The few subjects to look at: on a partial index alone, without the outcomes.
      const char* candidates;
      // For those (a list of "?" follows): the subject's key, the key that must
      // differ, what is shown of that, the time, and what is shown of the subject.
      const char* details;
    };
    // min <> max holds just when a group has two different values. LabelTwice counts records
    // instead and takes the intent's id as the key that must differ, so two labels printed for the
    // same MAC still raise an alert, with that MAC listed twice.
    static const Question questions[] = {
        {AlertKind::TwoUids, false,
         "SELECT mac FROM ledger_intents WHERE operation = 'uid' GROUP BY mac HAVING min(uid_sha256) <> "
         "max(uid_sha256)",
         "SELECT i.mac, i.uid_sha256, i.uid_file, i.time_ms, i.mac FROM ledger_intents i"
         " JOIN ledger_outcomes o ON o.intent_id = i.id"
         " WHERE i.operation = 'uid' AND o.result = 'ok' AND i.mac IN "},
        {AlertKind::UidOnTwoDevices, false,
         "SELECT uid_sha256 FROM ledger_intents WHERE operation = 'uid' GROUP BY uid_sha256 HAVING min(mac) <> "
         "max(mac)",
         "SELECT i.uid_sha256, i.mac, i.mac, i.time_ms, i.uid_file FROM ledger_intents i"
         " JOIN ledger_outcomes o ON o.intent_id = i.id"
         " WHERE i.operation = 'uid' AND o.result = 'ok' AND i.uid_sha256 IN "},
        {AlertKind::LabelTwice, false,
         "SELECT uid_file FROM ledger_intents WHERE " PRINTED " GROUP BY uid_file HAVING count(*) > 1",
         "SELECT i.uid_file, i.id, i.mac, i.time_ms, i.uid_file FROM ledger_intents i"
         " JOIN ledger_outcomes o ON o.intent_id = i.id"
         " WHERE (i.operation = 'print' OR (i.operation = 'label' AND i.package_name <> '')) AND o.result = 'ok'"
         " AND i.uid_file IN "},
        {AlertKind::UidOnTwoDevices, true,
         "SELECT uid FROM ledger_sightings WHERE uid <> '' GROUP BY uid HAVING min(mac) <> max(mac)",
         "SELECT uid, mac, mac, time_ms, uid FROM ledger_sightings WHERE uid IN "},
    };
#undef PRINTED
    constexpr std::size_t kMostCandidates = 500;  // alerts are few; a flood is cut, not a hang
    for (const Question& q : questions) {
      if (q.reported && !factoryTables_) continue;
      std::vector<Row> rows;
      answer.error = source_.Query(q.candidates, {}, &rows);
      // Alerts from earlier questions may already be in the rows at this point, so a caller must
      // look at the error first.
      if (answer.error) return answer;
      if (rows.empty()) continue;
      std::vector<Param> subjects;
      std::string list = "(";
      // Builds one placeholder per candidate, "(?, ?, ?" for three, and binds the values
      // separately. The cut applies to each question on its own.
      for (std::size_t r = 0; r < rows.size() && r < kMostCandidates; ++r) {
        list += r ? ", ?" : "?";
        subjects.push_back(Param::Text(Text(rows[r][0])));
      }
      // `details` ends in IN, so the list completes it. `rows` is reused for the result, which is
      // why the keys were copied into `subjects` first.
      answer.error = source_.Query(q.details + list + ")", subjects, &rows);
      if (answer.error) return answer;
      struct Gathered {
        std::map<std::string, std::string> others;  // by the key that must differ
        Alert alert;
      };
      std::map<std::string, Gathered> found;
      for (const Row& row : rows) {
        Gathered& g = found[Text(row[0])];
        // emplace ignores a key already there, so repeats do not count: UID file U confirmed twice
        // on M1 and once on M2 gives two others, not three.
        g.others.emplace(Text(row[1]), Text(row[2]));
        // The details come in no set order, so the newest time is found by comparing, and the
        // subject shown is taken from that same row. With >=, a record at time 0 still sets the
        // subject.
        if (Int(row[3]) >= g.alert.timeMs) {
          g.alert.timeMs = Int(row[3]);
          g.alert.subject = Text(row[4]);
        }
      }
      for (auto& [subject, g] : found) {
        if (g.others.size() < 2) continue;
        g.alert.kind = q.kind;
        g.alert.reported = q.reported;
        for (auto& [key, shown] : g.others) g.alert.others.push_back(shown);
        answer.rows.push_back(std::move(g.alert));
      }
    }
    // Newest alert first; equal times keep the order of the questions above.
    std::stable_sort(answer.rows.begin(), answer.rows.end(),
                     [](const Alert& a, const Alert& b) { return a.timeMs > b.timeMs; });
    return answer;
  }

  Answer<SeenDevice> FirmwareBelow(const std::string& version) {
    Answer<SeenDevice> answer;
    // Each device's newest firmware from each kind of record, then the newest of those;
    // a verified upgrade wins a tie in time, a sighting an intent's.
    std::string sql =
        "SELECT mac, address, firmware, station, time_ms FROM ("
        " SELECT mac, address, firmware, station, time_ms,"
        "  ROW_NUMBER() OVER (PARTITION BY mac ORDER BY time_ms DESC, rank DESC) AS n FROM ("
        "  SELECT i.mac AS mac, i.address AS address, i.firmware_before AS firmware, i.station AS station,"
        "   i.time_ms AS time_ms, 0 AS rank FROM ledger_intents i WHERE i.firmware_before <> '' AND i.mac <> ''"
        "  UNION ALL"
        "  SELECT i.mac, i.address, o.firmware_after, o.station, o.time_ms, 2 FROM ledger_outcomes o"
        "   JOIN ledger_intents i ON i.id = o.intent_id"
        "   WHERE o.result = 'ok' AND o.firmware_after <> '' AND i.mac <> ''";
    // UNION ALL matches columns by position and takes their names from the first SELECT, so this
    // branch must list the same six in the same order. Its rank 1 lies between the intents' 0 and
    // the outcomes' 2.
    if (factoryTables_)
      sql +=
          "  UNION ALL"
          "  SELECT mac, address, firmware, station, time_ms, 1 FROM ledger_sightings"
          "   WHERE firmware <> '' AND mac <> ''";
    sql += ") AS seen) AS latest WHERE n = 1 ORDER BY mac";
    std::vector<Row> rows;
    answer.error = source_.Query(sql, {}, &rows);
    if (answer.error) return answer;
    for (const Row& row : rows) {
      // The MAC and the firmware are dereferenced below, so a row lacking either is passed over.
      if (row.size() != 5 || !row[0] || !row[2]) continue;
      // The test follows the choice of the newest record, so an upgraded device does not return
      // through an old one: with 1.2 at time 100 and 2.0 at time 200, asking for 2.0 does not list
      // it. It is done here because SQL's text order would put "10.0" before "9.0".
      if (CompareVersions(*row[2], version) >= 0) continue;
      answer.rows.push_back({*row[0], Text(row[1]), *row[2], Text(row[3]), Int(row[4])});
    }
    return answer;
  }

  // With stations A and B the recursion yields A, B and NULL; the NULL stops it and matches no
  // heartbeat in the join. An empty table yields only the NULL, so no rows.
  Answer<StationStatus> Stations() {
    Answer<StationStatus> answer;
    if (!factoryTables_) return answer;
    // One step down the station index per station, not a pass over every heartbeat.
    static const std::string sql = std::string("WITH RECURSIVE s(name) AS (") +
                                   "SELECT min(station) FROM ledger_heartbeats UNION ALL"
                                   " SELECT (SELECT min(station) FROM ledger_heartbeats WHERE station > s.name)"
                                   " FROM s WHERE s.name IS NOT NULL)"
                                   " SELECT " +
                                   Prefixed(kHeartbeatColumns, "h.") +
                                   " FROM s JOIN ledger_heartbeats h ON h.id = (SELECT id FROM ledger_heartbeats"
                                   " WHERE station = s.name ORDER BY time_ms DESC, id DESC LIMIT 1)"
                                   " ORDER BY h.station";
    std::vector<Row> rows;
    answer.error = source_.Query(sql, {}, &rows);
    if (answer.error) return answer;
    for (const Row& row : rows) {
      HeartbeatRow h;
      // A station whose newest heartbeat cannot be read is left out and not counted in `newer`; no
      // older heartbeat takes its place.
      if (ReadHeartbeatRow(row, 0, &h) != RowRead::Ok) continue;
      answer.rows.push_back({h.station, h.timeMs, std::move(h.record)});
    }
    return answer;
  }

  // The text is tried both as a MAC key and as plain text, since the caller does not say which it
  // is. UNION drops duplicates, so the limit counts different MACs and not matching records.
  Answer<std::string> FindDevices(const std::string& text, std::size_t limit) {
    Answer<std::string> answer;
    const std::string clean = CleanText(text), mac = CleanMac(text);
    std::string sql =
        "SELECT mac FROM ledger_intents WHERE mac = ?"
        " UNION SELECT mac FROM ledger_intents WHERE address = ?"
        " UNION SELECT mac FROM ledger_intents WHERE uid_file = ?";
    std::vector<Param> params = {Param::Text(mac), Param::Text(clean), Param::Text(clean)};
    if (factoryTables_) {
      sql +=
          " UNION SELECT mac FROM ledger_sightings WHERE mac = ?"
          " UNION SELECT mac FROM ledger_sightings WHERE uid = ? AND uid <> ''"
          " UNION SELECT mac FROM ledger_sightings WHERE address = ?";
      // The order must follow the placeholders just added: MAC, UID, address.
      for (const std::string* p : {&mac, &clean, &clean}) params.push_back(Param::Text(*p));
    }
    sql += " ORDER BY mac LIMIT ?";
    // A limit of SIZE_MAX cast straight to a signed 64-bit number would become -1, which
    // PostgreSQL refuses as a LIMIT; capping it first keeps it positive.
    params.push_back(Param::Number(static_cast<std::int64_t>(std::min<std::size_t>(limit, INT64_MAX))));
    std::vector<Row> rows;
    answer.error = source_.Query(sql, params, &rows);
    if (answer.error) return answer;
    for (const Row& row : rows)
      if (row[0] && !row[0]->empty()) answer.rows.push_back(*row[0]);
    return answer;
  }

  Answer<Entry> DeviceHistory(const std::string& mac) {
    HistoryFilter filter;
    filter.mac = mac;
    // The whole history is wanted, so the filter's limit is raised as far as it goes.
    filter.limit = SIZE_MAX;
    return QueryHistory(source_, filter);
  }

  Answer<Stamped<Sighting>> DeviceSightings(const std::string& mac) {
    Answer<Stamped<Sighting>> answer;
    if (!factoryTables_) return answer;
    static const std::string sql = std::string("SELECT ") + kSightingColumns +
                                   " FROM ledger_sightings WHERE mac = ? ORDER BY time_ms DESC, id DESC";
    std::vector<Row> rows;
    answer.error = source_.Query(sql, {Param::Text(CleanMac(mac))}, &rows);
    if (answer.error) return answer;
    for (const Row& row : rows) {
      SightingRow s;
      switch (ReadSightingRow(row, 0, &s)) {
        case RowRead::Ok: answer.rows.push_back(std::move(s)); break;
        // Rows of a newer format are counted so that the reader can be told of them; malformed
        // ones are dropped without a count.
        case RowRead::Newer: ++answer.newer; break;
        case RowRead::Malformed: break;
      }
    }
    return answer;
  }

  // `heartbeats`: their arrival counts as a change too.
  Answer<std::string> Changes(bool heartbeats) {
    // The answer is one row holding one text, for comparing with an earlier one only. An SQLite
    // ledger without factory tables, with highest rowids 12 and 9, gives "0/12/9/".
    Answer<std::string> answer;
    std::vector<Row> rows;
    // SQLite: rowids only grow. A server has no such column: its newest times show new
    // records at once, and its statistics' insert counts (kept within seconds) those
    // uploaded late with old times.
    std::vector<std::string> tables = {"ledger_intents", "ledger_outcomes"};
    if (factoryTables_) tables.push_back("ledger_sightings");
    // The constant gives the list a first column, so each later one can start with a comma.
    std::string sql = "SELECT 0";
    for (const std::string& t : tables)
      sql += ", (SELECT max(" + std::string(server_ ? "time_ms" : "rowid") + ") FROM " + t + ")";
    // Added after the loop over the newest times, so on a server heartbeats show only through
    // their insert count.
    if (factoryTables_ && heartbeats) {
      tables.push_back("ledger_heartbeats");
      if (!server_) sql += ", (SELECT max(rowid) FROM ledger_heartbeats)";
    }
    if (server_)
      for (const std::string& t : tables) sql += ", pg_stat_get_tuples_inserted('" + t + "'::regclass)";
    answer.error = source_.Query(sql, {}, &rows);
    if (answer.error || rows.empty()) return answer;
    std::string stamp;
    // The slash keeps neighbouring numbers apart: 1 and 12 must not read like 11 and 2.
    for (const auto& cell : rows[0]) stamp += Text(cell) + "/";
    answer.rows.push_back(stamp);
    return answer;
  }

  // Qualifies a comma-separated column list: "id, station" with "h." gives "h.id, h.station".
  // Stations needs it because its subqueries and join use the same table. Spaces are dropped and
  // every comma splits, so the list may hold plain column names only.
  static std::string Prefixed(const char* columns, const char* prefix) {
    std::string out;
    std::string column;
    for (const char* c = columns;; ++c) {
      // The terminating NUL counts as a last comma, so the final column is written before the loop
      // ends.
      if (*c == ',' || !*c) {
        out += (out.empty() ? "" : ", ") + std::string(prefix) + column;
        column.clear();
        if (!*c) break;
      } else if (*c != ' ') {
        column += *c;
      }
    }
    return out;
  }

 private:
  SqlSource& source_;
  const bool server_;
  const bool factoryTables_;
};

// The heartbeats table stands for both factory tables; the sightings table is not looked for
// separately.
const char* const kHasFactoryTablesFile =
    "SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name = 'ledger_heartbeats'";
const char* const kHasFactoryTablesServer = "SELECT count(*) FROM pg_class WHERE relname = 'ledger_heartbeats'";

// Connection, lock and the check for the factory tables, which an older Sorbeck's
// ledger lacks until a newer station opens it.
class View : public FactoryView {
 public:
  Answer<HourCount> Throughput(const Range& range) override {
    return Ask<HourCount>([&](Questions& q) { return q.Throughput(range); });
  }
  Answer<CauseGroup> FailureCauses(const Range& range) override {
    return Ask<CauseGroup>([&](Questions& q) { return q.FailureCauses(range); });
  }
  // The questions over every record are asked again only once a record was added
  // since: a page redrawn on each heartbeat, or by many browsers, costs nothing more.
  Answer<Alert> Alerts() override {
    // Cached runs inside Ask's lambda, so the stamp, the question and the kept answer all fall
    // under one hold of the lock.
    return Ask<Alert>([&](Questions& q) { return Cached(q, alerts_, [&] { return q.Alerts(); }); });
  }
  Answer<SeenDevice> FirmwareBelow(const std::string& version) override {
    return Ask<SeenDevice>([&](Questions& q) {
      // The versions come from callers, so the map must not grow without end. A new version
      // arriving when more than 8 are kept empties it; one already kept never does. Clearing comes
      // before the reference to the entry is taken below, which it would otherwise leave dangling.
      if (firmware_.size() > kCachedVersions && !firmware_.count(version)) firmware_.clear();
      return Cached(q, firmware_[version], [&] { return q.FirmwareBelow(version); });
    });
  }
  Answer<StationStatus> Stations() override {
    return Ask<StationStatus>([&](Questions& q) { return q.Stations(); });
  }
  Answer<std::string> FindDevices(const std::string& text, std::size_t limit) override {
    return Ask<std::string>([&](Questions& q) { return q.FindDevices(text, limit); });
  }
  Answer<Entry> DeviceHistory(const std::string& mac) override {
    return Ask<Entry>([&](Questions& q) { return q.DeviceHistory(mac); });
  }
  Answer<Stamped<Sighting>> DeviceSightings(const std::string& mac) override {
    return Ask<Stamped<Sighting>>([&](Questions& q) { return q.DeviceSightings(mac); });
  }
  Answer<std::string> Changes() override {
    return Ask<std::string>([&](Questions& q) { return q.Changes(true); });
  }

 protected:
  // The source to ask, or null with the reason.
  virtual SqlSource* Source(Error* error) = 0;
  virtual bool Server() const = 0;
  // After a failed answer: whether the connection is gone and should be made again.
  virtual void Failed() {}

 private:
  // The one way from a public method to the ledger. The lock is held for the whole question,
  // because threads share the source, the cache and the table flag. It is not recursive: a
  // question must call methods of Questions, never the view's own public ones, or it would wait
  // for itself.
  template <class Row, class Question>
  Answer<Row> Ask(Question question) {
    std::lock_guard<std::mutex> lock(mutex_);
    Answer<Row> answer;
    answer.source = Server() ? ledger::Source::Server : ledger::Source::File;
    SqlSource* source = Source(&answer.error);
    if (!source) return answer;
    // Asked before each question until the tables are found, then no more, so a view opened early
    // picks them up once they exist. If the check fails, the flag stays false and the question
    // runs without them.
    if (!factoryTables_) {
      std::vector<detail::Row> rows;
      if (!source->Query(Server() ? kHasFactoryTablesServer : kHasFactoryTablesFile, {}, &rows) && !rows.empty())
        factoryTables_ = rows[0][0] == std::optional<std::string>("1");
    }
    Questions questions(*source, Server(), factoryTables_);
    answer = question(questions);
    // The assignment above replaced the whole answer, including the source set before it.
    answer.source = Server() ? ledger::Source::Server : ledger::Source::File;
    if (answer.error) Failed();
    return answer;
  }

  template <class Row>
  struct Kept {
    std::string stamp;
    Answer<Row> answer;
  };
  // Returns the kept answer while the stamp is unchanged. Heartbeats are left out of the stamp, as
  // neither cached question reads them and they would make it change for nothing.
  template <class Row, class Question>
  Answer<Row> Cached(Questions& q, Kept<Row>& kept, Question question) {
    const Answer<std::string> stamp = q.Changes(false);
    // A new entry has an empty stamp, while one from Changes starts with "0/", so the first call
    // always runs the question.
    if (!stamp.error && !stamp.rows.empty() && stamp.rows.front() == kept.stamp) return kept.answer;
    Answer<Row> answer = question();
    // The stamp was taken before the question ran: a record added in between leaves an outdated
    // stamp on the answer, and the next call asks again. Without a stamp, or after an error,
    // nothing is kept.
    if (!answer.error && !stamp.error && !stamp.rows.empty()) kept = {stamp.rows.front(), answer};
    return answer;
  }

  static constexpr std::size_t kCachedVersions = 8;
  std::mutex mutex_;
  bool factoryTables_ = false;
  Kept<Alert> alerts_;
  std::map<std::string, Kept<SeenDevice>> firmware_;
};

class FileView : public View {
 public:
  FileView(std::unique_ptr<SqliteFile> file, std::string path) : file_(std::move(file)), path_(std::move(path)) {}
  std::string Describe() const override { return path_; }

 protected:
  // Open makes this view only with an opened file, so there is always a source and no error to
  // report.
  SqlSource* Source(Error*) override { return file_.get(); }
  bool Server() const override { return false; }

 private:
  std::unique_ptr<SqliteFile> file_;
  const std::string path_;
};

class ServerView : public View {
 public:
  explicit ServerView(std::string uri) : uri_(std::move(uri)) {}
  std::string Describe() const override { return RedactUri(uri_); }

 protected:
  SqlSource* Source(Error* error) override {
    // Connects on the first question and again once the connection is lost. The old source goes
    // first, as it holds the raw pointer of the connection that is about to be replaced.
    if (!conn_ || PQstatus(conn_.get()) != CONNECTION_OK) {
      source_.reset();
      std::string problem;
      conn_ = Connect(uri_, &problem, /*readOnly=*/true);
      if (!conn_) {
        *error = {ErrorKind::Server, "ledger server: " + problem};
        return nullptr;
      }
      source_ = std::make_unique<ServerSource>(conn_.get());
    }
    return source_.get();
  }
  bool Server() const override { return true; }
  // A failed statement on a working connection keeps it; only a broken one is dropped. The failed
  // question is not repeated; the next one connects anew.
  void Failed() override {
    if (conn_ && PQstatus(conn_.get()) != CONNECTION_OK) {
      source_.reset();
      conn_.reset();
    }
  }

 private:
  const std::string uri_;
  PgConn conn_;
  // Declared after conn_ so that it is destroyed before the connection it points to.
  std::unique_ptr<ServerSource> source_;
};

}  // namespace
}  // namespace detail

// `error` must not be null: it is cleared at once, so a caller may test it after success too.
std::unique_ptr<FactoryView> FactoryView::Open(const std::string& where, Error* error) {
  *error = {};
  if (where.empty()) {
    *error = {ErrorKind::Invalid, "no ledger named"};
    return nullptr;
  }
  if (IsServerUri(where)) {
    char* parseError = nullptr;
    // Only checks the URI's syntax, without connecting, so a malformed one is refused here while
    // an unreachable server shows up in the answers. libpq allocates both results: the options are
    // released with PQconninfoFree, the message with PQfreemem once its text has been copied.
    PQconninfoOption* parsed = PQconninfoParse(where.c_str(), &parseError);
    if (!parsed) {
      *error = {ErrorKind::Invalid, "not a server URI: " + RedactUri(where) + ": " + detail::PgMessage(parseError)};
      PQfreemem(parseError);
      return nullptr;
    }
    PQconninfoFree(parsed);
    return std::make_unique<detail::ServerView>(where);
  }
  std::unique_ptr<detail::SqliteFile> file = detail::SqliteFile::OpenForReading(where, 5000, error);
  if (!file) return nullptr;
  return std::make_unique<detail::FileView>(std::move(file), where);
}

}  // namespace ledger
