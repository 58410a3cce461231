// What a record costs the operation that writes it, on both stores, and how fast the
// spool reaches the server. Prints figures; asserts nothing.
//   bench_ledger [--records N] [--threads T] [--dir FOLDER]
// The server part needs SORBECK_TEST_PG_HOST (ctest -L bench -R ledger starts one).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include <sqlite3.h>
#include <sys/stat.h>

#include "ledger_support.h"

using namespace ledger;
using namespace ledger_test;
using Clock = std::chrono::steady_clock;

namespace {

// Times ledger writes, ledger opening and uploads to a server, and prints the figures. main first
// has MeasureOpen fill and reopen a large file, then runs Measure on fresh stores with one thread
// and with the chosen number. If a server host is configured, the same Measure runs against it,
// where Flush is timed apart from the writes. Last, a spool filled while no server answers is
// reopened against a real one and uploaded.
double Micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

// The last two MAC groups run from 10 to 99 in decimal, so they are always two digits and valid
// hex. For i = 95 they are 11 and 15; the addresses repeat after 90 * 90 = 8100 records.
Intent SampleIntent(int i) {
  Intent intent;
  intent.operation = Operation::Upgrade;
  intent.mac = "02:5b:20:00:" + std::to_string(10 + i / 90 % 90) + ":" + std::to_string(10 + i % 90);
  intent.address = "10.77.1.1";
  intent.firmwareBefore = "V5.2.1.20230101";
  intent.packageName = "firmware-5.3.0.bin";
  intent.packageSize = 8 << 20;
  intent.packageSha256 = Sha256Hex("package");
  return intent;
}

// Writes `records` intent+outcome pairs on `threads` threads; prints the cost of each
// write as the writing thread sees it.
void Measure(const char* what, Ledger& ledger, int records, int threads) {
  // One vector per thread, so the workers store their timings without a lock that would distort
  // them.
  std::vector<std::vector<double>> costs(static_cast<std::size_t>(threads));
  int failures = 0;
  std::mutex failuresMutex;
  auto start = Clock::now();
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t)
    workers.emplace_back([&, t] {
      // Threads share the records by stride: with 4 threads, thread 1 takes 1, 5, 9 and so on, so
      // no index is written twice.
      for (int i = t; i < records; i += threads) {
        auto t0 = Clock::now();
        Written intent = ledger.RecordIntent(SampleIntent(i));
        auto t1 = Clock::now();
        // The outcome names the id its intent was given, so the two writes of a pair cannot be
        // swapped or split between threads.
        Written outcome = ledger.RecordOutcome(intent.id, {Result::Ok, "", "V5.3.0"});
        auto t2 = Clock::now();
        costs[static_cast<std::size_t>(t)].push_back(Micros(t1 - t0));
        costs[static_cast<std::size_t>(t)].push_back(Micros(t2 - t1));
        if (!intent.ok() || !outcome.ok()) {
          std::lock_guard<std::mutex> lock(failuresMutex);
          ++failures;
        }
      }
    });
  for (std::thread& w : workers) w.join();
  // Taken after the joins and before the sorting, so only the writing and the threads' start and
  // end count.
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  std::vector<double> all;
  for (const auto& c : costs) all.insert(all.end(), c.begin(), c.end());
  std::sort(all.begin(), all.end());
  // Picks by rank without interpolating: of 4000 costs, 0.50 gives index 2000. The cap keeps the
  // index inside the vector. Costs are single writes, so 2000 pairs print as 4000 records.
  auto at = [&](double q) { return all.empty() ? 0.0 : all[std::min(all.size() - 1, std::size_t(q * all.size()))]; };
  std::printf("%-34s %2d thread(s)  %6zu records  p50 %8.1f us  p99 %8.1f us  max %8.1f us  %8.0f records/s%s\n", what,
              threads, all.size(), at(0.50), at(0.99), all.empty() ? 0.0 : all.back(), all.size() / seconds,
              failures ? "  (writes failed!)" : "");
}

// How long opening takes a ledger of `records` intents with their outcomes, SQLite's
// quick check of every page included: the price of refusing a damaged file at once.
void MeasureOpen(int records) {
  TempDir files;
  const std::string path = files / "ledger.sqlite";
  // This open only creates the file and its tables. The temporary result closes the ledger again
  // before raw SQLite takes over; on failure no figure is printed.
  if (!Open(path, {"bench", "", 5000}).ledger) return;
  sqlite3* db = nullptr;
  sqlite3_open(path.c_str(), &db);
  // One transaction for all rows; otherwise SQLite would commit after every insert and the filling
  // would take far longer.
  sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
  sqlite3_stmt* intent = nullptr;
  sqlite3_stmt* outcome = nullptr;
  sqlite3_prepare_v2(db,
                     "INSERT INTO ledger_intents VALUES (printf('%032x', ?1), ?1, 'bench', 'upgrade',"
                     " printf('02:5b:20:00:%02x:%02x', ?1 / 256 % 256, ?1 % 256), '10.77.1.1', 'V5.2.1.20230101',"
                     " '', '', 'firmware-5.3.0.bin', 8388608, printf('%064x', ?1))",
                     -1, &intent, nullptr);
  sqlite3_prepare_v2(db,
                     "INSERT INTO ledger_outcomes VALUES (printf('o%031x', ?1), printf('%032x', ?1), ?1 + 1,"
                     " 'bench', 'ok', '', 'V5.3.0')",
                     -1, &outcome, nullptr);
  for (int i = 1; i <= records; ++i)
    for (sqlite3_stmt* st : {intent, outcome}) {
      // Both statements get the same number, from which each derives the intent's id, so every
      // outcome refers to the intent inserted just before it.
      sqlite3_bind_int64(st, 1, 1700000000000LL + i);
      sqlite3_step(st);
      sqlite3_reset(st);
    }
  // SQLite refuses to close a connection that still has unfinalized statements.
  sqlite3_finalize(intent);
  sqlite3_finalize(outcome);
  sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  sqlite3_close(db);
  struct stat st {};
  stat(path.c_str(), &st);
  // The ledger closes at the end of each pass, so each run is a full open; closing lies outside
  // the measured time.
  for (int run = 0; run < 3; ++run) {
    const auto t0 = Clock::now();
    Opened opened = Open(path, {"bench", "", 5000});
    const double ms = Micros(Clock::now() - t0) / 1000;
    std::printf("opening a ledger of %d records (%.1f MiB), its quick check included: %.0f ms%s\n", records,
                st.st_size / 1048576.0, ms, opened.ledger ? "" : " (not opened!)");
  }
}

}  // namespace

int main(int argc, char** argv) {
  int records = 2000, threads = 4;
  std::string base;
  // Arguments are read as name and value pairs. An unknown name is skipped with its value, and a
  // last name without a value is ignored.
  for (int i = 1; i + 1 < argc; i += 2) {
    if (!std::strcmp(argv[i], "--records")) records = std::max(1, std::atoi(argv[i + 1]));
    if (!std::strcmp(argv[i], "--threads")) threads = std::max(1, std::atoi(argv[i + 1]));
    if (!std::strcmp(argv[i], "--dir")) base = argv[i + 1];
  }
  // Must precede the first TempDir, or that one could not follow the chosen folder.
  if (!base.empty()) setenv("TMPDIR", base.c_str(), 1);
  TempDir dir;
  std::printf("ledger benchmark: %d records (an intent and an outcome each) in %s\n", records, dir.path().c_str());
  MeasureOpen(100000);

  for (int t : {1, threads}) {
    // Declared before the ledger, so the ledger is closed before its folder goes.
    TempDir files;
    Opened file = Open(files / "ledger.sqlite", {"bench", "", 5000});
    if (!file.ledger) return std::fprintf(stderr, "%s\n", file.error.message.c_str()), 1;
    Measure("SQLite file (WAL, synchronous=FULL)", *file.ledger, records, t);
  }

  std::string host = ServerHost();
  if (host.empty()) {
    std::printf("no server (SORBECK_TEST_PG_HOST): server figures skipped\n");
    return 0;
  }
  for (int t : {1, threads}) {
    ServerDatabase database(host);
    TempDir spool;
    Opened server = Open(database.uri(), {"bench", spool / "spool.sqlite", 5000});
    if (!server.ledger) return std::fprintf(stderr, "%s\n", server.error.message.c_str()), 1;
    Measure("server, through the spool", *server.ledger, records, t);
    // Measure saw only the cost to the writing thread; this is the extra wait until the upload has
    // caught up.
    auto t0 = Clock::now();
    bool flushed = server.ledger->Flush(std::chrono::minutes(5));
    std::printf("%-34s then %.0f ms until the server had all%s\n", "", Micros(Clock::now() - t0) / 1000,
                flushed ? "" : " (not flushed!)");
  }

  // A backlog, as after an outage: records spooled with no server, then uploaded.
  ServerDatabase database(host);
  // Outlives both ledgers below: the offline one leaves its records here and the online one
  // uploads them.
  TempDir spool;
  {
    // libpq takes a host that starts with a slash as a socket directory. This one does not exist,
    // so no connection can succeed.
    Opened offline = Open("postgresql:///none?host=" + (spool / "no-server"), {"bench", spool / "spool.sqlite", 5000});
    if (!offline.ledger) return std::fprintf(stderr, "%s\n", offline.error.message.c_str()), 1;
    Measure("server unreachable, spool only", *offline.ledger, records, 1);
  }
  Opened online = Open(database.uri(), {"bench", spool / "spool.sqlite", 5000});
  if (!online.ledger) return std::fprintf(stderr, "%s\n", online.error.message.c_str()), 1;
  // Read before Flush, which drains the very records being counted.
  std::size_t waiting = online.ledger->CurrentState().waiting;
  auto t0 = Clock::now();
  bool flushed = online.ledger->Flush(std::chrono::minutes(5));
  double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  std::printf("%-34s %zu records in %.2f s: %.0f records/s%s\n", "upload of the backlog", waiting, seconds,
              waiting / seconds, flushed ? "" : " (not flushed!)");
  return 0;
}
