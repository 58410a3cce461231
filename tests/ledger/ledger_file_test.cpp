// Hostile places for a ledger file: links, FIFOs, devices, folders, other files, and
// file systems that are read-only or full. Each is refused with a clear, typed error
// when the ledger opens (before any device is touched), or fails the write that did
// not reach the disk; never a write reported as done that is not there.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sqlite3.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <thread>
#include <chrono>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <set>

#include "ledger_support.h"

using namespace ledger;
using namespace ledger_test;

namespace {

// Runs `sql` over a separate plain SQLite connection, so a test can prepare or alter a file
// without going through the ledger. The connection is closed before returning, so no handle or
// lock of its own outlasts the call.
void Exec(const std::string& path, const char* sql) {
  sqlite3* db = nullptr;
  sqlite3_open(path.c_str(), &db);
  EXPECT_EQ(SQLITE_OK, sqlite3_exec(db, sql, nullptr, nullptr, nullptr)) << sqlite3_errmsg(db);
  sqlite3_close(db);
}

// The smallest intent these tests record; what varies between records is the id the ledger gives
// back.
Intent Reboot() {
  Intent intent;
  intent.operation = Operation::Reboot;
  intent.mac = "02:00:00:00:00:01";
  intent.firmwareBefore = "V1.0";
  return intent;
}

TEST(LedgerFile, RefusesWhatIsNotALedgerFile) {
  TempDir dir;
  const std::string noServer = "postgresql:///ledger?host=" + (dir / "no-server");
  // One path to refuse. `make` runs only when the loop reaches the case, once, and both the
  // writing and the reading pass then use the same path.
  struct Case {
    const char* name;
    std::function<std::string()> make;  // gives the path
    ErrorKind expected;
    // When set, the path goes into the options as the spool and `noServer` is opened instead, so
    // the refusal has to come from the spool's path.
    bool asSpool = false;
  };
  const std::vector<Case> cases = {
      {"link to a file",
       [&] {
         std::ofstream(dir / "real");
         symlink((dir / "real").c_str(), (dir / "link").c_str());
         return dir / "link";
       },
       ErrorKind::NotAFile},
      {"dangling link",
       [&] {
         // An open that followed this link with leave to create would make `nowhere`; the check
         // after the loop shows that it did not.
         symlink((dir / "nowhere").c_str(), (dir / "dangling").c_str());
         return dir / "dangling";
       },
       ErrorKind::NotAFile},
      {"FIFO",
       [&] {
         // Nothing holds the other end, so an ordinary blocking open for reading would hang here
         // instead of failing.
         mkfifo((dir / "fifo").c_str(), 0600);
         return dir / "fifo";
       },
       ErrorKind::NotAFile},
      {"folder",
       [&] {
         mkdir((dir / "folder").c_str(), 0700);
         return dir / "folder";
       },
       ErrorKind::NotAFile},
      {"device", [] { return std::string("/dev/null"); }, ErrorKind::NotAFile},
      {"link for its WAL",
       [&] {
         // The ledger path itself does not exist and is harmless; only the name SQLite would use
         // for its write-ahead log is taken by a link. The returned path is still the ledger's.
         symlink((dir / "elsewhere").c_str(), (dir / "w.sqlite-wal").c_str());
         return dir / "w.sqlite";
       },
       ErrorKind::NotAFile},
      {"spool that is a link",
       [&] {
         std::ofstream(dir / "real-spool");
         symlink((dir / "real-spool").c_str(), (dir / "spool-link").c_str());
         return dir / "spool-link";
       },
       ErrorKind::NotAFile, true},
      {"missing folder", [&] { return dir / "none/ledger.sqlite"; }, ErrorKind::CannotOpen},
      {"not a database",
       [&] {
         // The length matters: the check at the end compares the file's size with these 8192
         // bytes.
         std::ofstream(dir / "text") << std::string(8192, 'x');
         return dir / "text";
       },
       ErrorKind::NotALedger},
      {"another program's database",
       [&] {
         // This is a valid SQLite file, so it can only be told from a ledger by what it holds, not
         // by its header.
         Exec(dir / "other.sqlite", "CREATE TABLE photos (name TEXT)");
         return dir / "other.sqlite";
       },
       ErrorKind::NotALedger},
      {"a newer ledger",
       [&] {
         // The temporary result dies at the end of this statement and closes the ledger with it,
         // so the version is changed in a file that nobody has open.
         Open(dir / "newer.sqlite", {});
         Exec(dir / "newer.sqlite", "UPDATE ledger_schema SET version = 99");
         return dir / "newer.sqlite";
       },
       ErrorKind::NotALedger},
  };
  for (const Case& c : cases) {
    std::string path = c.make();
    // Refused alike for writing and for reading only.
    for (bool readOnly : {false, true}) {
      OpenOptions options{"station-1", c.asSpool ? path : "", 5000, readOnly};
      Opened opened = Open(c.asSpool ? noServer : path, options);
      EXPECT_FALSE(opened.ledger) << c.name << (readOnly ? " (reading)" : "");
      EXPECT_EQ(c.expected, opened.error.kind) << c.name << ": " << opened.error.message;
      // The message must name the offending path, also when that path is the spool and not the
      // ledger that was asked for.
      EXPECT_NE(std::string::npos, opened.error.message.find(path)) << c.name << ": " << opened.error.message;
    }
  }
  // Nothing was made or changed through a link, and the foreign files are as they were.
  struct stat st;
  // lstat does not follow links, so success would mean that something of whatever kind now stands
  // at that name.
  EXPECT_NE(0, lstat((dir / "nowhere").c_str(), &st));
  EXPECT_NE(0, lstat((dir / "elsewhere").c_str(), &st));
  ASSERT_EQ(0, stat((dir / "text").c_str(), &st));
  EXPECT_EQ(8192, st.st_size);
}

// Runs `body` in a child with a mount namespace of its own (and a user namespace when
// not root), so what it mounts never reaches the host. Gives the child's word: empty on
// success, "skip: ..." when no namespace can be made here.
std::string InPrivateMounts(const std::function<std::string()>& body) {
  int fds[2];
  if (pipe(fds) != 0) return "pipe failed";
  // The child gets a copy of the parent's memory, so `body` can read what it captured, but its
  // changes to it are lost. The word sent through the pipe is all that comes back.
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    std::string word;
    // Both ids are read before unshare, because in a new user namespace without a mapping they
    // would read as the overflow id, and the maps below need the real ones.
    uid_t uid = geteuid();
    gid_t gid = getegid();
    // A mount namespace needs a privilege that an ordinary user lacks. Making a user namespace in
    // the same call grants it inside that namespace; root does without.
    if (unshare(CLONE_NEWNS | (uid ? CLONE_NEWUSER : 0)) != 0) {
      word = std::string("skip: no private mount namespace: ") + std::strerror(errno);
    } else {
      if (uid) {
        // An unprivileged process may write gid_map only after setgroups is denied, so this comes
        // first. Each stream is a temporary that flushes and closes at its semicolon, which keeps
        // the three writes in order.
        std::ofstream("/proc/self/setgroups") << "deny";
        std::ofstream("/proc/self/uid_map") << "0 " << uid << " 1";
        std::ofstream("/proc/self/gid_map") << "0 " << gid << " 1";
      }
      // Mounts can be shared between namespaces. Making the whole tree private, before `body`
      // mounts anything, keeps its mounts from spreading back.
      if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        word = std::string("skip: mounts not private: ") + std::strerror(errno);
      else word = body();
    }
    ssize_t ignored = write(fds[1], word.data(), word.size());
    (void)ignored;
    // Ends the child here, without the exit handlers and buffered output it inherited from the
    // test process, and keeps it from running on into the rest of the test.
    _exit(0);
  }
  // The parent must drop its own write end, or the read loop below would never see the end of the
  // pipe.
  close(fds[1]);
  std::string word;
  char buffer[1024];
  for (ssize_t n; (n = read(fds[0], buffer, sizeof buffer)) > 0;) word.append(buffer, static_cast<std::size_t>(n));
  close(fds[0]);
  int status = 0;
  // Waits only after the pipe is drained: a word larger than the pipe's buffer would otherwise
  // block the child in write while the parent waited for it.
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "the child died: " + word;
  return word;
}

// Gives an empty string on success and a "skip: ..." word otherwise, which callers hand straight
// back as the child's word.
std::string MountTmpfs(const std::string& where, const char* size) {
  mkdir(where.c_str(), 0700);
  std::string options = std::string("size=") + size;
  if (mount("tmpfs", where.c_str(), "tmpfs", 0, options.c_str()) != 0)
    return std::string("skip: cannot mount a tmpfs: ") + std::strerror(errno);
  return "";
}

// Takes the place of the gtest checks inside the child, whose failures would be counted only in
// the child's copy of the test state. It returns from the enclosing function, which must give a
// std::string.
#define CHILD_EXPECT(condition, what) \
  if (!(condition)) return std::string(what) + " (" #condition ")"

TEST(LedgerFile, FullFileSystemFailsTheWriteAndKeepsTheRest) {
  TempDir dir;
  std::string word = InPrivateMounts([&]() -> std::string {
    std::string mnt = dir / "mnt";
    if (std::string e = MountTmpfs(mnt, "256k"); !e.empty()) return e;
    Opened opened = Open(mnt + "/ledger.sqlite", {"station-1", "", 5000});
    CHILD_EXPECT(opened.ledger, "open on an empty tmpfs: " + opened.error.message);
    std::set<std::string> written;
    Error failure;
    // Stops at the first failed write. The bound of 10000 only ends the loop if the disk never
    // reports itself full, and the next check then fails.
    for (int i = 0; i < 10000 && !failure; ++i) {
      Written w = opened.ledger->RecordIntent(Reboot());
      if (w.ok()) written.insert(w.id);
      else failure = w.error;
    }
    CHILD_EXPECT(failure.kind == ErrorKind::Full, "filling it up: " + failure.message);
    CHILD_EXPECT(!written.empty(), "nothing written before it was full");
    opened.ledger.reset();
    // A remount changes the size limit and keeps the files, so the ledger is opened again with
    // room to work and with the records it had.
    if (mount(nullptr, mnt.c_str(), nullptr, MS_REMOUNT, "size=4m") != 0) return "cannot grow the tmpfs";
    Opened again = Open(mnt + "/ledger.sqlite", {"station-1", "", 5000});
    CHILD_EXPECT(again.ledger, "open after growing: " + again.error.message);
    HistoryFilter all;
    // Above the 10000 writes the loop can make, so the limit cannot be what hides a record.
    all.limit = 100000;
    std::set<std::string> read;
    for (const Entry& e : again.ledger->History(all).rows) read.insert(e.id);
    // Equality looks both ways: a lost record fails it, and so does a row left behind by the write
    // that was reported as failed.
    CHILD_EXPECT(read == written, "records written before the disk filled are not all there");

    // Full before the ledger opens: refused at once.
    std::string full = dir / "full";
    if (std::string e = MountTmpfs(full, "64k"); !e.empty()) return e;
    {
      std::ofstream filler(full + "/filler", std::ios::binary);
      std::string block(4096, 'f');
      // Up to 64 blocks of 4096 bytes make 256 KiB, four times the 64k limit, so the stream fails
      // before the loop runs out.
      for (int i = 0; i < 64 && filler; ++i) filler.write(block.data(), static_cast<std::streamsize>(block.size()));
    }
    Opened refused = Open(full + "/ledger.sqlite", {"station-1", "", 5000});
    CHILD_EXPECT(!refused.ledger, "a ledger opened on a full file system");
    CHILD_EXPECT(refused.error.kind == ErrorKind::Full, "open on a full file system: " + refused.error.message);
    return "";
  });
  // True only when the word begins with "skip:". The skip is made here because the child cannot
  // mark the parent's test as skipped.
  if (word.rfind("skip:", 0) == 0) GTEST_SKIP() << word;
  EXPECT_EQ("", word);
}

// Reading makes nothing: a missing ledger stays missing; a ledger beside its writer
// reads what was written; an archive on read-only media reads, and takes no record.
TEST(LedgerFile, ReadingMakesNothingAndReadsAnArchive) {
  TempDir dir;
  const OpenOptions reading{"station-1", "", 5000, true};
  Opened missing = Open(dir / "ledger.sqlite", reading);
  EXPECT_FALSE(missing.ledger);
  EXPECT_EQ(ErrorKind::CannotOpen, missing.error.kind) << missing.error.message;
  struct stat st;
  EXPECT_NE(0, lstat((dir / "ledger.sqlite").c_str(), &st));

  Opened writer = Open(dir / "ledger.sqlite", {"station-1", "", 5000});
  ASSERT_TRUE(writer.ledger) << writer.error.message;
  std::set<std::string> written;
  for (int i = 0; i < 3; ++i) written.insert(writer.ledger->RecordIntent(Reboot()).id);
  // Opened while the writer still has the file open, so the records are read beside a live writer
  // and not from a closed file.
  Opened reader = Open(dir / "ledger.sqlite", reading);
  ASSERT_TRUE(reader.ledger) << reader.error.message;
  std::set<std::string> read;
  for (const Entry& e : reader.ledger->History({}).rows) read.insert(e.id);
  EXPECT_EQ(written, read);
  Written refused = reader.ledger->RecordIntent(Reboot());
  EXPECT_FALSE(refused.ok());
  EXPECT_EQ(ErrorKind::ReadOnly, refused.error.kind) << refused.error.message;
  reader.ledger.reset();
  // When its last connection closes, SQLite by default moves the write-ahead log into the main
  // file. Both ledgers are closed first because the archive below is a copy of that one file.
  writer.ledger.reset();
  {
    sqlite3* db = nullptr;
    ASSERT_EQ(SQLITE_OK, sqlite3_open((dir / "ledger.sqlite").c_str(), &db));
    char** table = nullptr;
    int rows = 0, columns = 0;
    ASSERT_EQ(SQLITE_OK, sqlite3_get_table(db, "PRAGMA journal_mode", &table, &rows, &columns, nullptr));
    ASSERT_EQ(1, rows);
    // Entry 0 of the table is the column's name, so the first row's value is entry 1. WAL mode
    // matters for the archive: it normally wants a shared-memory file beside the database, which
    // read-only media cannot take.
    EXPECT_STREQ("wal", table[1]);  // kept across connections: the file is in WAL mode
    sqlite3_free_table(table);
    sqlite3_close(db);
  }

  std::string word = InPrivateMounts([&]() -> std::string {
    std::string mnt = dir / "archive";
    if (std::string e = MountTmpfs(mnt, "1m"); !e.empty()) return e;
    {
      // The block closes both streams before the remount, which fails while a file on the mount is
      // open for writing.
      std::ifstream in(dir / "ledger.sqlite", std::ios::binary);
      std::ofstream(mnt + "/ledger.sqlite", std::ios::binary) << in.rdbuf();
    }
    if (mount(nullptr, mnt.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr) != 0)
      return std::string("skip: cannot make it read-only: ") + std::strerror(errno);
    Opened archive = Open(mnt + "/ledger.sqlite", reading);
    CHILD_EXPECT(archive.ledger, "an archive on read-only media: " + archive.error.message);
    Answer<Entry> history = archive.ledger->History({});
    CHILD_EXPECT(!history.error, "reading the archive: " + history.error.message);
    std::set<std::string> ids;
    for (const Entry& e : history.rows) ids.insert(e.id);
    CHILD_EXPECT(ids == written, "the archive does not hold what was written");
    CHILD_EXPECT(!archive.ledger->RecordIntent(Reboot()).ok(), "a record written to read-only media");
    return "";
  });
  if (word.rfind("skip:", 0) == 0) GTEST_SKIP() << word;
  EXPECT_EQ("", word);
}

TEST(LedgerFile, ReadOnlyFileSystemIsRefusedAtOpen) {
  TempDir dir;
  std::string word = InPrivateMounts([&]() -> std::string {
    std::string mnt = dir / "mnt";
    if (std::string e = MountTmpfs(mnt, "1m"); !e.empty()) return e;
    {
      // The inner block closes the ledger before the remount, since a file open for writing would
      // make it fail.
      Opened opened = Open(mnt + "/ledger.sqlite", {"station-1", "", 5000});
      CHILD_EXPECT(opened.ledger && opened.ledger->RecordIntent(Reboot()).ok(), "writing before read-only");
    }
    if (mount(nullptr, mnt.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr) != 0)
      return std::string("skip: cannot make it read-only: ") + std::strerror(errno);
    // The first name exists and could be read; the second would have to be created. Both must give
    // the same kind of error when opened for writing.
    for (const char* name : {"/ledger.sqlite", "/new.sqlite"}) {
      Opened opened = Open(mnt + name, {"station-1", "", 5000});
      CHILD_EXPECT(!opened.ledger, std::string("opened read-only ") + name);
      CHILD_EXPECT(opened.error.kind == ErrorKind::ReadOnly, std::string(name) + ": " + opened.error.message);
    }
    return "";
  });
  if (word.rfind("skip:", 0) == 0) GTEST_SKIP() << word;
  EXPECT_EQ("", word);
}

// One garbled page in the middle of a ledger: it is refused when it opens, named as
// damaged, and left as it was, so nothing is recorded and no device is touched.
TEST(LedgerFile, AGarbledMiddlePageIsRefusedAtOpen) {
  TempDir dir;
  const std::string path = dir / "ledger.sqlite";
  {
    Opened opened = Open(path, {"station-1", "", 5000});
    ASSERT_TRUE(opened.ledger) << opened.error.message;
    // 240 records in all, enough to give the file the 16 pages asked for below.
    for (int i = 0; i < 120; ++i) {
      Written intent = opened.ledger->RecordIntent(Reboot());
      ASSERT_TRUE(intent.ok()) << intent.error.message;
      ASSERT_TRUE(opened.ledger->RecordOutcome(intent.id, {Result::Ok, "", ""}).ok());
    }
  }
  struct stat st {};
  ASSERT_EQ(0, stat(path.c_str(), &st));
  // Counts in units of 4096 bytes. With 16 of them the garbling starts at 8 * 4096 = 32768, well
  // past the file's header.
  const off_t pages = st.st_size / 4096;
  ASSERT_GE(pages, 16) << "a ledger of some pages";
  {
    // Opening for both reading and writing keeps the contents; output alone would truncate the
    // file.
    std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
    file.seekp((pages / 2) * 4096);
    // The product wraps as unsigned, is shifted and cut to one byte: 0, 1 and 2 give 0, 239 and
    // 222. The bytes look irregular but are the same on every run.
    for (int i = 0; i < 4096; ++i) file.put(static_cast<char>(i * 2654435761u >> 11));
  }
  std::ifstream before(path, std::ios::binary);
  // Taken after the damage and before the open, so the comparison at the end shows whether the
  // refused open wrote to the file.
  const std::string bytes((std::istreambuf_iterator<char>(before)), {});

  Opened opened = Open(path, {"station-1", "", 5000});
  EXPECT_FALSE(opened.ledger);
  EXPECT_EQ(ErrorKind::NotALedger, opened.error.kind) << opened.error.message;
  EXPECT_NE(opened.error.message.find("damaged"), std::string::npos) << opened.error.message;
  std::ifstream after(path, std::ios::binary);
  EXPECT_EQ(bytes, std::string((std::istreambuf_iterator<char>(after)), {})) << "the damaged file was written";
}

// Damage that a statement runs into while the ledger is open: from then on the ledger
// takes no record, says why, and shows it in its state (the window's title).
TEST(LedgerFile, DamageFoundByAnyStatementStopsEveryLaterRecord) {
  TempDir dir;
  const std::string path = dir / "ledger.sqlite";
  Opened opened = Open(path, {"station-1", "", 5000});
  ASSERT_TRUE(opened.ledger) << opened.error.message;
  Ledger& ledger = *opened.ledger;
  ASSERT_TRUE(ledger.RecordIntent(Reboot()).ok());
  // Goes in behind the open ledger's back and puts text where a time belongs, so the damage is met
  // only when a statement reads the row.
  Exec(path, "UPDATE ledger_intents SET time_ms = 'garbled'");
  Answer<Entry> history = ledger.History({});
  EXPECT_EQ(ErrorKind::NotALedger, history.error.kind) << history.error.message;
  // The read above is what found the damage; this write is refused because the ledger remembers
  // it. The sighting below shows that other kinds of record are stopped too.
  Written refused = ledger.RecordIntent(Reboot());
  EXPECT_FALSE(refused.ok());
  EXPECT_EQ(ErrorKind::NotALedger, refused.error.kind);
  EXPECT_NE(refused.error.message.find("takes no more records"), std::string::npos) << refused.error.message;
  Sighting seen;
  seen.mac = "02:5b:20:00:00:01";
  EXPECT_EQ(ErrorKind::NotALedger, ledger.RecordSighting(seen).error.kind);
  const State state = ledger.CurrentState();
  EXPECT_EQ(State::Mode::Unavailable, state.mode);
  EXPECT_FALSE(state.problem.empty());
}

// The state a window asks for every second answers while a record waits for another
// process's write lock (up to the busy time-out), not after it.
TEST(LedgerFile, ItsStateAnswersWhileAWriteWaitsForTheLock) {
  TempDir dir;
  const std::string path = dir / "ledger.sqlite";
  Opened opened = Open(path, {"station-1", "", 3000});
  ASSERT_TRUE(opened.ledger) << opened.error.message;
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &other), SQLITE_OK);
  // IMMEDIATE takes the write lock at once, without waiting for a first change, so the lock is
  // held before the writer starts.
  ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
  std::atomic<bool> written{false};
  // The thread uses `opened` and `written` by reference, so it must be joined before they go. The
  // flag is set once the call returns, whatever its result.
  std::thread writer([&] {
    opened.ledger->RecordIntent(Reboot());
    written = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the writer is at the lock
  const State state = opened.ledger->CurrentState();
  // At about 200 ms the writer still has most of its 3000 ms to wait. Had the state queued behind
  // it, the flag would be set by now.
  EXPECT_FALSE(written) << "the state waited for the write";
  EXPECT_EQ(State::Mode::File, state.mode);
  // Frees the lock before the join, so the writer can finish without using up its time-out.
  sqlite3_exec(other, "COMMIT", nullptr, nullptr, nullptr);
  sqlite3_close(other);
  writer.join();
  EXPECT_TRUE(written);
}

}  // namespace
