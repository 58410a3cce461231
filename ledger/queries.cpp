// The readers' questions, in SQL that SQLite and PostgreSQL both run.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <sstream>
#include <utility>

#include "ledger/private/store.h"

namespace ledger::detail {
namespace {

// Turns the readers' questions into SQL text with "?" parameters, runs them through a SqlSource
// and builds entries, counts or devices from the rows. The queries for entries all select
// EntryColumns, intent columns first and outcome columns after them, and ReadEntry depends on that
// layout. Parameters must be pushed in the order in which their placeholders enter the text.
// Entries stream through EachEntryOf, and the functions that return a list hand it over only when
// the whole read succeeded.
std::string Prefixed(const char* columns, const char* prefix) {
  std::string out;
  std::stringstream in(columns);
  std::string column;
  while (std::getline(in, column, ',')) {
    // The lists separate names with ", ", so the leading space is cut before the prefix goes on:
    // "id, time_ms" with "i." gives "i.id, i.time_ms". A blank name in a list would make substr
    // throw.
    std::size_t start = column.find_first_not_of(' ');
    if (!out.empty()) out += ", ";
    out += prefix + column.substr(start);
  }
  return out;
}

// Both tables have id, time_ms and station, so unprefixed names would be ambiguous in the join.
// The text is built on the first call and shared afterwards.
const std::string& EntryColumns() {
  static const std::string columns = Prefixed(kIntentColumns, "i.") + ", " + Prefixed(kOutcomeColumns, "o.");
  return columns;
}

RowRead ReadEntry(const Row& row, Entry* entry) {
  IntentRow intent;
  if (const RowRead read = ReadIntentRow(row, 0, &intent); read != RowRead::Ok) return read;
  entry->id = std::move(intent.id);
  entry->timeMs = intent.timeMs;
  entry->station = std::move(intent.station);
  entry->intent = std::move(intent.intent);
  // The LEFT JOIN yields NULL in every outcome column of an intent without an outcome, so the
  // outcome's id at index 12 tells the two cases apart.
  if (row[kIntentColumnCount]) {
    OutcomeRow outcome;
    const RowRead read = ReadOutcomeRow(row, kIntentColumnCount, &outcome);
    // A Newer outcome does not drop the entry: its id, time and cause were read, and the intent is
    // sound.
    if (read == RowRead::Malformed) return read;
    entry->outcomeId = std::move(outcome.id);
    entry->outcomeTimeMs = outcome.timeMs;
    entry->outcome = std::move(outcome.outcome);
    // An end in words this version does not know: how it ended is not known here.
    if (read == RowRead::Newer) entry->outcome.result = Result::Unknown;
  } else {
    entry->outcome = Outcome{Result::Unknown, {}, {}};
  }
  return RowRead::Ok;
}

// The entries of `sql` one by one; the answer holds no rows.
Answer<Entry> EachEntryOf(SqlSource& source, const std::string& sql, const std::vector<Param>& params,
                          const std::function<bool(const Entry&)>& each) {
  Answer<Entry> answer;
  bool malformed = false;
  answer.error = source.Each(sql, params, [&](const Row& row) {
    Entry entry;
    switch (ReadEntry(row, &entry)) {
      case RowRead::Ok: return each(entry);
      // Records with an operation unknown here are counted and passed over, and reading goes on.
      case RowRead::Newer: ++answer.newer; return true;
      case RowRead::Malformed: malformed = true; return false;
    }
    return false;
  });
  // The callback can only ask the source to stop, which is no error by itself, so the flag carries
  // the reason out. Entries before the bad row have already reached `each`.
  if (malformed) answer.error = {ErrorKind::NotALedger, "a ledger record that cannot be read"};
  return answer;
}

// Rows gather in a local list, so an answer with an error never carries a partial one.
Answer<Entry> Entries(SqlSource& source, const std::string& sql, const std::vector<Param>& params) {
  std::vector<Entry> rows;
  Answer<Entry> answer = EachEntryOf(source, sql, params, [&](const Entry& e) {
    rows.push_back(e);
    return true;
  });
  if (!answer.error) answer.rows = std::move(rows);
  return answer;
}

// The history's filter as SQL after "FROM ...": its conditions, in order.
std::string HistoryConditions(const HistoryFilter& filter, std::vector<Param>* params) {
  // "1 = 1" lets each condition below begin with AND, whichever of them are present.
  std::string sql = " FROM ledger_intents i LEFT JOIN ledger_outcomes o ON o.intent_id = i.id WHERE 1 = 1";
  // Stored MACs are in CleanMac's form, so the filter's must be too: "AA:BB" has to find "aa:bb".
  if (!filter.mac.empty()) {
    sql += " AND i.mac = ?";
    params->push_back(Param::Text(CleanMac(filter.mac)));
  }
  if (filter.sinceMs > 0) {
    sql += " AND i.time_ms >= ?";
    params->push_back(Param::Number(filter.sinceMs));
  }
  if (filter.operation == Operation::Print) {
    // With the labels of older versions that went to a queue.
    sql += " AND (i.operation = 'print' OR (i.operation = 'label' AND i.package_name <> ''))";
  } else if (filter.operation == Operation::Label) {
    // The two label branches split the stored 'label' records the way ReadIntentRow does: with a
    // queue in package_name they are prints, without one they are labels.
    sql += " AND i.operation = 'label' AND i.package_name = ''";
  } else if (filter.operation) {
    sql += " AND i.operation = ?";
    params->push_back(Param::Text(OperationText(*filter.operation)));
  }
  // No outcome row holds Unknown, so this asks for intents without an outcome. An unset
  // filter.result equals no value and falls through both branches.
  if (filter.result == Result::Unknown) {
    sql += " AND o.id IS NULL";
  } else if (filter.result) {
    sql += " AND o.result = ?";
    params->push_back(Param::Text(ResultText(*filter.result)));
  }
  return sql;
}

}  // namespace

// The caller gets either the complete rows or none, even when the source fails halfway.
Error SqlSource::Query(const std::string& sql, const std::vector<Param>& params, std::vector<Row>* rows) {
  rows->clear();
  Error error = Each(sql, params, [&](const Row& row) {
    rows->push_back(row);
    return true;
  });
  if (error) rows->clear();
  return error;
}

Answer<Entry> EachHistory(SqlSource& source, const HistoryFilter& filter,
                          const std::function<bool(const Entry&)>& each) {
  std::vector<Param> params;
  std::string sql = "SELECT " + EntryColumns() + HistoryConditions(filter, &params);
  // The id decides between records of the same millisecond, so the order, and what a limit cuts
  // off, stays the same from one call to the next.
  sql += " ORDER BY i.time_ms DESC, i.id DESC";
  // A limit too large for a signed 64-bit parameter means no limit at all. The limit's placeholder
  // comes last, after those of the conditions.
  if (filter.limit < static_cast<std::size_t>(INT64_MAX)) {
    sql += " LIMIT ?";
    params.push_back(Param::Number(static_cast<std::int64_t>(filter.limit)));
  }
  return EachEntryOf(source, sql, params, each);
}

Answer<Entry> QueryHistory(SqlSource& source, const HistoryFilter& filter) {
  std::vector<Entry> rows;
  Answer<Entry> answer = EachHistory(source, filter, [&](const Entry& e) {
    rows.push_back(e);
    return true;
  });
  if (!answer.error) answer.rows = std::move(rows);
  return answer;
}

// filter.limit plays no part here, and records that EachHistory would pass over as Newer are
// counted too.
Counted QueryCount(SqlSource& source, const HistoryFilter& filter) {
  std::vector<Param> params;
  const std::string sql = "SELECT count(*)" + HistoryConditions(filter, &params);
  std::vector<Row> rows;
  Counted counted;
  counted.error = source.Query(sql, params, &rows);
  if (!counted.error && !rows.empty() && rows[0][0]) counted.count = std::strtoull(rows[0][0]->c_str(), nullptr, 10);
  return counted;
}

Answer<Entry> QueryUidGiven(SqlSource& source, const std::string& uidFile, const std::string& uidSha256) {
  // "1 = 0" starts the group as false and each given value adds an OR. With neither value given,
  // nothing matches, instead of every UID record.
  std::string sql = "SELECT " + EntryColumns() +
                    " FROM ledger_intents i LEFT JOIN ledger_outcomes o ON o.intent_id = i.id"
                    " WHERE i.operation = 'uid' AND (1 = 0";
  std::vector<Param> params;
  if (!uidFile.empty()) {
    sql += " OR i.uid_file = ?";
    params.push_back(Param::Text(CleanText(uidFile)));
  }
  if (!uidSha256.empty()) {
    sql += " OR i.uid_sha256 = ?";
    params.push_back(Param::Text(CleanText(uidSha256)));
  }
  return Entries(source, sql + ") ORDER BY i.time_ms DESC, i.id DESC", params);
}

// No operation is asked for, and label and print records keep their UID in uid_file, so those
// whose UID equals the given text are returned as well.
Answer<Entry> QueryUidFile(SqlSource& source, const std::string& uidFile) {
  const std::string sql = "SELECT " + EntryColumns() +
                          " FROM ledger_intents i LEFT JOIN ledger_outcomes o ON o.intent_id = i.id"
                          " WHERE i.uid_file = ? ORDER BY i.time_ms DESC, i.id DESC";
  return Entries(source, sql, {Param::Text(CleanText(uidFile))});
}

Answer<DeviceFirmware> QueryFirmwareBelow(SqlSource& source, const std::string& version) {
  // Each device's newest firmware seen: reported when an operation began, or verified
  // after an upgrade (which wins a tie in time).
  static const char* const sql =
      "SELECT mac, address, firmware, time_ms FROM ("
      " SELECT mac, address, firmware, time_ms,"
      "  ROW_NUMBER() OVER (PARTITION BY mac ORDER BY time_ms DESC, verified DESC) AS n FROM ("
      "  SELECT i.mac AS mac, i.address AS address, i.firmware_before AS firmware, i.time_ms AS time_ms,"
      "   0 AS verified FROM ledger_intents i WHERE i.firmware_before <> '' AND i.mac <> ''"
      "  UNION ALL"
      "  SELECT i.mac, i.address, o.firmware_after, o.time_ms, 1 FROM ledger_outcomes o"
      "   JOIN ledger_intents i ON i.id = o.intent_id"
      "   WHERE o.result = 'ok' AND o.firmware_after <> '' AND i.mac <> '') AS seen"
      ") AS latest WHERE n = 1 ORDER BY mac";
  Answer<DeviceFirmware> answer;
  std::vector<Row> rows;
  answer.error = source.Query(sql, {}, &rows);
  if (answer.error) return answer;
  for (const Row& row : rows) {
    DeviceFirmware device;
    // A row without a MAC, firmware or time is passed over; a missing address becomes empty.
    if (row.size() != 4 || !row[0] || !row[2] || !row[3]) continue;
    device.mac = *row[0];
    device.address = row[1].value_or(std::string());
    device.firmware = *row[2];
    device.timeMs = std::strtoll(row[3]->c_str(), nullptr, 10);
    // Versions are compared here because text order in SQL would put "1.10" before "1.9". The
    // newest reading was chosen first, so a device upgraded from 1.0 to 2.0 is not listed as below
    // 1.5.
    if (CompareVersions(device.firmware, version) < 0) answer.rows.push_back(std::move(device));
  }
  return answer;
}

Answer<Entry> QueryUnconfirmedUids(SqlSource& source) {
  // One 'ok' outcome for the same file name and digest removes all attempts at that pair, earlier
  // or later ones alike.
  std::string sql = "SELECT " + EntryColumns() +
                    " FROM ledger_intents i LEFT JOIN ledger_outcomes o ON o.intent_id = i.id"
                    " WHERE i.operation = 'uid' AND NOT EXISTS ("
                    "  SELECT 1 FROM ledger_intents i2 JOIN ledger_outcomes o2 ON o2.intent_id = i2.id"
                    "  WHERE i2.operation = 'uid' AND i2.uid_file = i.uid_file AND i2.uid_sha256 = i.uid_sha256"
                    "  AND o2.result = 'ok')"
                    " ORDER BY i.time_ms DESC, i.id DESC";
  Answer<Entry> answer = Entries(source, sql, {});
  // A file tried more than once is listed once, with its newest attempt.
  std::set<std::pair<std::string, std::string>> seen;
  std::vector<Entry> files;
  // Rows come newest first and emplace succeeds only for a pair's first row. The same name with
  // another digest is a separate pair.
  for (Entry& entry : answer.rows)
    if (seen.emplace(entry.intent.uidFile, entry.intent.uidSha256).second) files.push_back(std::move(entry));
  answer.rows = std::move(files);
  return answer;
}

}  // namespace ledger::detail
