// sorbeckctl station as a process next to a simulated fleet (tools/netns-run, a
// namespace per case) and a real CUPS scheduler (tools/cups-test-server): devices are
// served without a click, faults of the devices end where they should, and the ledger
// carries the station through kills and Ctrl-C without doing anything twice.
#include <cups/cups.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <set>

#include "ledger/ledger.h"
#include "tests/ledger/ledger_support.h"
#include "tests/devicelist/pool_files.h"
#include "tests/discovery/sim_control.h"
#include "tests/station/station_run.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Its 21 characters must fit the 32 bytes that Package clears for the version text.
constexpr const char* kVersion = "V9.9.9 build 20991231";

// The index becomes the last byte in hex, so device 3 ends in :03 and device 10 in :0a; two digits
// hold up to 255.
std::string MacOf(int i) {
  char key[24];
  std::snprintf(key, sizeof key, "02:5b:20:00:00:%02x", i);
  return key;
}

// Gives the command's standard output without the newlines and spaces at its end. A command that
// cannot be started gives an empty string, and the exit status is not looked at.
std::string Run(const std::string& command) {
  std::string out;
  if (FILE* p = popen(command.c_str(), "r")) {
    char buf[512];
    while (fgets(buf, sizeof buf, p)) out += buf;
    pclose(p);
  }
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

// With --raw zbarimg prints the bare content of the code, without its symbol type in front, so the
// result compares directly with a UID.
std::string Scan(const fs::path& picture) { return Run("zbarimg -q --raw '" + picture.string() + "' 2>/dev/null"); }

// Picks one number out of the simulator's up-show line. The space before and the = after the name
// make it match a whole field, and a missing field gives -1, so that it cannot pass for a count of
// 0.
long Stat(int device, const char* field) {
  const std::string show = SimControl("up-show " + std::to_string(device));
  const std::string key = std::string(" ") + field + "=";
  const auto at = show.find(key);
  return at == std::string::npos ? -1 : std::stol(show.substr(at + key.size()));
}

struct PrintJob {
  int id;
  std::string title;
  fs::path document;
};

// Gives each case a pool, a label folder and a ledger path under a directory named by the pid. The
// same pid goes into the UIDs, which is how a case finds its own jobs on a print queue that holds
// others too.
class StationSim : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure here keeps the case's body from running, so no station is started outside
    // the private namespace.
    if (!InPrivateNetworkNamespace()) GTEST_FAIL() << "run this only through tools/netns-run";
    tag_ = std::to_string(getpid());
    base_ = fs::path(::testing::TempDir()) / ("station-" + tag_);
    // An earlier process with the same pid may have left its ledger here, and devices on record
    // there would count as done.
    fs::remove_all(base_);
    fs::create_directories(base_ / "Encrypts");
    fs::create_directories(base_ / "UsedEncrypts");
    fs::create_directories(base_ / "labels");
  }
  void TearDown() override { fs::remove_all(base_); }

  // A package of `kib` KiB whose version text is kVersion.
  std::string Package(int kib) {
    std::string bytes(static_cast<std::size_t>(kib) * 1024, '\0');
    // The content depends on the size alone, so two packages of the same size have the same bytes
    // and the same digest.
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 2654435761u >> 13);
    // Cleared first, so that zeros follow the version text up to byte 35 and none of the pattern
    // runs on from it.
    std::fill(bytes.begin() + 4, bytes.begin() + 36, '\0');
    std::copy(kVersion, kVersion + std::strlen(kVersion), bytes.begin() + 4);
    const fs::path path = base_ / "firmware.bin";
    std::ofstream(path, std::ios::binary) << bytes;
    return path.string();
  }
  // The UID a device reports once it has the i-th pool file: the record's first line.
  std::string UidOf(int i) const { return "SBKU-" + tag_ + "-" + std::to_string(i); }
  // Number i becomes QZVN-(1000 + i).bin. Starting at from lets a case fill the pool again with
  // fresh files: PutUids(2, 2) adds QZVN-1002.bin and QZVN-1003.bin.
  void PutUids(int from, int count) {
    for (int i = from; i < from + count; ++i) {
      const fs::path file = base_ / "Encrypts" / ("QZVN-" + std::to_string(1000 + i) + ".bin");
      // The stream is a temporary, closed at the end of this statement, so the file is complete
      // before it is settled.
      std::ofstream(file, std::ios::binary) << UidOf(i) << "\nsecret part " << i;
      SettlePoolFile(file);
    }
  }
  // The station name matters where a case writes records itself: open work filed under bench-1 is
  // this station's own, that of bench-2 is not.
  std::vector<std::string> Args(std::vector<std::string> more) const {
    std::vector<std::string> args = {"--pool", base_.string(), "--ledger", Ledger(), "--station", "bench-1"};
    args.insert(args.end(), more.begin(), more.end());
    return args;
  }
  std::string Ledger() const { return (base_ / "ledger.sqlite").string(); }

  // Opens the ledger anew for each call, also while a station runs. A ledger that cannot be opened
  // gives an empty list, so cases check the size before they read a row. The newest entry comes
  // first: after a broken and a repeated transfer, [0] is the good one and [1] the broken one.
  std::vector<ledger::Entry> History(const std::string& mac, std::optional<ledger::Operation> op = std::nullopt) {
    ledger::Opened opened = ledger::Open(Ledger(), {});
    if (!opened.ledger) return {};
    ledger::HistoryFilter filter;
    filter.mac = mac;
    filter.operation = op;
    filter.limit = SIZE_MAX;
    return opened.ledger->History(filter).rows;
  }
  // Entries with another result are passed over, so a count of one Ok can stand beside failed or
  // cancelled tries; cases that care about the number of tries look at the size of History.
  std::size_t Count(const std::string& mac, ledger::Operation op, ledger::Result result) {
    std::size_t n = 0;
    for (const auto& e : History(mac, op)) n += e.outcome.result == result;
    return n;
  }

  // This case's jobs on the test scheduler's queue, oldest first.
  std::vector<PrintJob> Jobs() {
    std::vector<PrintJob> jobs;
    cups_job_t* list = nullptr;
    // Asks for the jobs of all users and in all states, as a label may be printed already when the
    // case looks.
    const int n = cupsGetJobs2(CUPS_HTTP_DEFAULT, &list, "labels", 0, CUPS_WHICHJOBS_ALL);
    const char* dir = std::getenv("SORBECK_TEST_CUPS_DIR");
    for (int i = 0; i < n; ++i) {
      const std::string title = list[i].title ? list[i].title : "";
      if (title.find("SBKU-" + tag_ + "-") == std::string::npos) continue;
      char doc[32];
      // The scheduler spools the first document of job 42 as d00042-001; that file is what gets
      // scanned.
      std::snprintf(doc, sizeof doc, "d%05d-001", list[i].id);
      jobs.push_back({list[i].id, title, fs::path(dir ? dir : "") / "spool" / doc});
    }
    // The titles point into this list, so it is freed only after they were copied.
    cupsFreeJobs(n, list);
    std::sort(jobs.begin(), jobs.end(), [](const PrintJob& a, const PrintJob& b) { return a.id < b.id; });
    return jobs;
  }

  static bool AllEnded(const StationProcess::Events& events, std::size_t devices) {
    return StationProcess::Count(events, "done") + StationProcess::Count(events, "failed") >= devices;
  }

  std::string tag_;
  fs::path base_;
};

// Four devices through every step; each label is printed once and scans as the UID
// the device reports; a second start finds them all done and leaves them alone.
TEST_F(StationSim, ServesEveryDeviceAndPrintsOneLabelEachThatScansAsItsUid) {
  // Exactly one file per device, so a device that took two would leave another without, and the
  // pool must be empty at the end.
  PutUids(0, 4);
  const std::vector<std::string> args =
      Args({"--package", Package(256), "--uid", "--sync-time", "--encoding", "main-resolution=1080p", "--osd",
            "text2=Bench 1, line A", "--label", (base_ / "labels").string(), "--print", "labels", "--stop-after", "4"});
  {
    StationProcess station(args);
    ASSERT_EQ(station.Wait(90s), 0) << station.Errors();
    const auto latest = StationProcess::Latest(station.AllEvents());
    ASSERT_EQ(latest.size(), 4u);
    for (const auto& [mac, e] : latest) EXPECT_EQ(e.state, "done") << mac << ": " << e.cause;
  }
  std::set<std::string> given;
  for (int i = 0; i < 4; ++i) {
    const std::string mac = MacOf(i);
    for (auto op : {ops::Operation::Upgrade, ops::Operation::Verify, ops::Operation::SetUid, ops::Operation::SyncTime,
                    ops::Operation::Encode, ops::Operation::Osd, ops::Operation::Label, ops::Operation::Print})
      EXPECT_EQ(Count(mac, op, ledger::Result::Ok), 1u) << mac << " " << ledger::OperationText(op);
    const auto verify = History(mac, ops::Operation::Verify);
    ASSERT_FALSE(verify.empty());
    EXPECT_EQ(verify[0].outcome.firmwareAfter, kVersion) << "verified by discovery";
    const auto uid = History(mac, ops::Operation::SetUid);
    ASSERT_FALSE(uid.empty());
    // Which device gets which file is not fixed, so it is read from the record: QZVN-1002.bin
    // loses its first five characters, stoi stops at the dot, and 1002 - 1000 gives file 2.
    const int file = std::stoi(uid[0].intent.uidFile.substr(5)) - 1000;
    given.insert(uid[0].intent.uidFile);
    // The label is the UID the device reports, not the pool file's secret.
    const auto label = History(mac, ops::Operation::Label);
    ASSERT_FALSE(label.empty());
    EXPECT_EQ(label[0].intent.uid, UidOf(file));
    const auto print = History(mac, ops::Operation::Print);
    ASSERT_FALSE(print.empty());
    EXPECT_EQ(print[0].intent.uid, UidOf(file));
    EXPECT_EQ(print[0].intent.printQueue, "labels");
    std::string name = mac;
    // Label files are named by the MAC with dashes for colons, such as 02-5b-20-00-00-00.png.
    std::replace(name.begin(), name.end(), ':', '-');
    EXPECT_EQ(Scan(base_ / "labels" / (name + ".png")), UidOf(file));
    EXPECT_EQ(Scan(base_ / "labels" / (name + ".bmp")), UidOf(file));
  }
  // A set, so a file given to two devices would leave fewer than four names.
  EXPECT_EQ(given.size(), 4u);
  const std::vector<PrintJob> jobs = Jobs();
  ASSERT_EQ(jobs.size(), 4u);
  std::set<std::string> printed;
  for (const PrintJob& job : jobs) {
    const std::string uid = Scan(job.document);
    // The space after the UID keeps one that ends in -1 from matching a title whose UID ends in
    // -10.
    EXPECT_NE(job.title.find(uid + " "), std::string::npos) << job.title << " scans as " << uid;
    printed.insert(uid);
  }
  EXPECT_EQ(printed.size(), 4u) << "one label per UID";

  // The same arguments, with --stop-after 4 among them: the station ends although nothing is left
  // to do, so devices done before count towards that number.
  StationProcess again(args);
  ASSERT_EQ(again.Wait(30s), 0) << again.Errors();
  for (const auto& [mac, e] : StationProcess::Latest(again.AllEvents())) EXPECT_TRUE(e.doneBefore) << mac;
  EXPECT_EQ(Jobs().size(), 4u) << "nothing printed twice";
  // An iterator equal to the end one from the start means an empty folder: each of the four files
  // was taken.
  EXPECT_EQ(fs::directory_iterator(base_ / "Encrypts") == fs::directory_iterator(), true);
}

// The upgrade is refused at its start on each try. The failed device counts towards --stop-after
// like the done ones, so the station ends by itself, with status 1 because of the failure.
TEST_F(StationSim, ADeviceRefusingTheUpgradeFailsWithItsCause) {
  ASSERT_EQ(SimControl("up-refuse 1 start"), "ok");
  StationProcess station(Args({"--package", Package(64), "--sync-time", "--retries", "1", "--stop-after", "4"}));
  ASSERT_EQ(station.Wait(60s), 1) << station.Errors();
  const auto latest = StationProcess::Latest(station.AllEvents());
  EXPECT_EQ(latest.at(MacOf(1)).state, "failed");
  EXPECT_EQ(latest.at(MacOf(1)).step, "upgrade");
  // One retry allows two attempts in all, hence 2 times here and two refused entries in the
  // ledger.
  EXPECT_EQ(latest.at(MacOf(1)).cause, "failed 2 times: refused start");
  EXPECT_EQ(Count(MacOf(1), ops::Operation::Upgrade, ledger::Result::Refused), 2u) << "tried once more";
  EXPECT_TRUE(History(MacOf(1), ops::Operation::SyncTime).empty()) << "no step after the failed one";
  for (int i : {0, 2, 3}) EXPECT_EQ(latest.at(MacOf(i)).state, "done") << i;
}

// A device that claims an address of "this host" (as one elsewhere on the LAN claiming
// the PC's loopback would) would have its steps sent to the PC itself: it fails at
// once, and nothing goes anywhere. (This fleet's replies come from this PC, so its
// loopback claims are its own.)
TEST_F(StationSim, ADeviceClaimingThisPcsAddressIsNeverServed) {
  // The device still answers discovery, but with an address that would lead back to the PC.
  ASSERT_EQ(SimControl("set 1 ip 0.0.0.0"), "ok");
  StationProcess station(Args({"--sync-time", "--retries", "2", "--stop-after", "4"}));
  ASSERT_EQ(station.Wait(60s), 1) << station.Errors();
  const auto latest = StationProcess::Latest(station.AllEvents());
  EXPECT_EQ(latest.at(MacOf(1)).state, "failed");
  EXPECT_NE(latest.at(MacOf(1)).cause.find("an unspecified address (0.0.0.0): nothing is sent"), std::string::npos)
      << latest.at(MacOf(1)).cause;
  // Asked without an operation, so it covers every step: the address is judged before any intent
  // is written.
  EXPECT_TRUE(History(MacOf(1)).empty()) << "nothing on record: nothing was sent";
  for (int i : {0, 2, 3}) EXPECT_EQ(latest.at(MacOf(i)).state, "done") << i;
}

// The device takes the package and restarts, yet reports its former version. Only the verification
// can notice this, so the upgrade stays Ok in the ledger and the verify entry carries the failure.
TEST_F(StationSim, ADeviceComingBackWithTheOldVersionFails) {
  ASSERT_EQ(SimControl("up-keep-version 2 on"), "ok");
  StationProcess station(Args({"--package", Package(64), "--retries", "0", "--stop-after", "4"}));
  ASSERT_EQ(station.Wait(60s), 1) << station.Errors();
  const auto latest = StationProcess::Latest(station.AllEvents());
  const StationEvent& d = latest.at(MacOf(2));
  EXPECT_EQ(d.state, "failed");
  // rfind from position 0 tests for a prefix; the version after the V is the simulated device's
  // own and is left open.
  EXPECT_EQ(d.cause.rfind("failed 1 time: came back with V", 0), 0u) << d.cause;
  EXPECT_NE(d.cause.find(std::string("not ") + kVersion), std::string::npos) << d.cause;
  // The transfer was accepted; its verification is a record of its own.
  const auto upgrade = History(MacOf(2), ops::Operation::Upgrade);
  ASSERT_EQ(upgrade.size(), 1u);
  EXPECT_EQ(upgrade[0].outcome.result, ledger::Result::Ok);
  const auto verify = History(MacOf(2), ops::Operation::Verify);
  ASSERT_EQ(verify.size(), 1u);
  EXPECT_EQ(verify[0].outcome.result, ledger::Result::Failed);
  // The cause shown to the operator is the recorded one with the number of tries in front.
  EXPECT_EQ("failed 1 time: " + verify[0].outcome.cause, d.cause);
  // The shared package hash ties the verification to the transfer it judges.
  EXPECT_EQ(verify[0].intent.packageSha256, upgrade[0].intent.packageSha256);
  EXPECT_EQ(Stat(2, "completed"), 1) << "the transfer itself was accepted";
  for (int i : {0, 1, 3}) EXPECT_EQ(latest.at(MacOf(i)).state, "done") << i;
}

// Unplugged in the middle of its transfer and back a few seconds later: taken up again
// at its step, and not charged (no retries allowed, yet it ends done).
TEST_F(StationSim, ADeviceVanishingMidTransferResumesWhenItReturns) {
  PutUids(0, 4);
  ASSERT_EQ(SimControl("up-vanish 3 40 5000"), "ok");
  StationProcess station(Args({"--package", Package(256), "--uid", "--retries", "0", "--stop-after", "4"}));
  ASSERT_EQ(station.Wait(90s), 0) << station.Errors();
  const auto events = station.AllEvents();
  bool wentAway = false;
  // The whole list is searched, because the newest event of this device says done and no longer
  // shows that it was gone.
  for (const StationEvent& e : events)
    if (e.mac == MacOf(3) && e.state == "gone" && e.step == "upgrade") wentAway = true;
  EXPECT_TRUE(wentAway);
  EXPECT_EQ(StationProcess::Latest(events).at(MacOf(3)).state, "done");
  const auto upgrade = History(MacOf(3), ops::Operation::Upgrade);
  // The broken transfer and the repeated one are separate entries, though only the second reached
  // the end on the device.
  ASSERT_EQ(upgrade.size(), 2u);
  EXPECT_EQ(upgrade[0].outcome.result, ledger::Result::Ok);
  EXPECT_EQ(upgrade[1].outcome.result, ledger::Result::Failed) << "the broken transfer is on record";
  EXPECT_EQ(Stat(3, "completed"), 1);
  EXPECT_EQ(Count(MacOf(3), ops::Operation::SetUid, ledger::Result::Ok), 1u);
}

// The package is read once, when the station starts: a file put at its path while the
// station runs (a newer build copied over it) reaches no device, and what is on record
// is what was sent.
TEST_F(StationSim, APackageReplacedWhileTheStationRunsIsNotSent) {
  // Kept silent, device 3 is still to be served when the other three are done, which leaves a
  // moment to replace the package in between.
  ASSERT_EQ(SimControl("silent 3 on"), "ok");
  const std::string path = Package(64);
  std::string original;
  {
    std::ifstream in(path, std::ios::binary);
    original.assign(std::istreambuf_iterator<char>(in), {});
  }
  StationProcess station(Args({"--package", path, "--retries", "0", "--stop-after", "4"}));
  ASSERT_TRUE(
      station.WaitFor([](const StationProcess::Events& e) { return StationProcess::Count(e, "done") == 3; }, 60s))
      << station.Errors();
  std::string other = original;
  std::copy_n("V0.0.1 another", 14, other.begin() + 4);
  // The size stays the same and only the content changes, so a mix-up would show in the digest and
  // the hash, not in the size.
  std::reverse(other.begin() + 64, other.end());
  std::ofstream(path + ".new", std::ios::binary) << other;
  // A rename swaps the whole file in one step, so the path never holds a half-written package.
  fs::rename(path + ".new", path);
  ASSERT_EQ(SimControl("silent 3 off"), "ok");
  ASSERT_EQ(station.Wait(60s), 0) << station.Errors();
  EXPECT_EQ(StationProcess::Latest(station.AllEvents()).at(MacOf(3)).state, "done");
  const std::string sent = SimControl("up-show 0");
  // Keeps the field's name and the 17 characters after it, so that the search in device 3's line
  // can only match the same field.
  const std::string digest = sent.substr(sent.find(" digest="), 25);
  EXPECT_NE(SimControl("up-show 3").find(digest), std::string::npos) << "the same bytes as the first device's";
  const auto upgrade = History(MacOf(3), ops::Operation::Upgrade);
  ASSERT_EQ(upgrade.size(), 1u);
  EXPECT_EQ(upgrade[0].intent.packageSha256, ledger::Sha256Hex(original));
  EXPECT_EQ(upgrade[0].intent.packageSize, static_cast<std::int64_t>(original.size()));
  EXPECT_EQ(Count(MacOf(3), ops::Operation::Verify, ledger::Result::Ok), 1u);
}

// Two files for four devices: two end done and two wait for a UID, while their other steps go on.
// There is no --stop-after, so the station runs on until the case has filled the pool and sends
// SIGINT.
TEST_F(StationSim, ADryPoolStopsTheUidsAndSaysSoButNotTheOtherSteps) {
  PutUids(0, 2);
  StationProcess station(Args({"--uid", "--sync-time", "--label", (base_ / "labels").string()}));
  ASSERT_TRUE(station.WaitFor(
      [](const StationProcess::Events& e) {
        // Both numbers are needed: two done alone could be seen while the other two are still at
        // an earlier step.
        return StationProcess::Count(e, "done") == 2 && StationProcess::Count(e, "waiting") == 2;
      },
      60s))
      << station.Errors();
  bool said = false;
  for (const StationEvent& e : station.AllEvents()) said |= e.event == "notice" && e.text.find("UID pool empty") == 0;
  EXPECT_TRUE(said);
  for (int i = 0; i < 4; ++i)
    EXPECT_EQ(Count(MacOf(i), ops::Operation::SyncTime, ledger::Result::Ok), 1u) << "the clock goes on: " << i;

  PutUids(2, 2);  // the pool is filled again
  ASSERT_TRUE(
      station.WaitFor([](const StationProcess::Events& e) { return StationProcess::Count(e, "done") == 4; }, 60s))
      << station.Errors();
  station.Signal(SIGINT);
  // An interrupt is an ordinary end: the status is 0.
  ASSERT_EQ(station.Wait(10s), 0);
  std::set<std::string> files;
  for (int i = 0; i < 4; ++i) {
    // Still one entry: after the refill the two waiting devices went on at the UID and did not
    // start over.
    EXPECT_EQ(Count(MacOf(i), ops::Operation::SyncTime, ledger::Result::Ok), 1u) << "not set twice: " << i;
    const auto uid = History(MacOf(i), ops::Operation::SetUid);
    ASSERT_EQ(uid.size(), 1u) << i;
    files.insert(uid[0].intent.uidFile);
  }
  EXPECT_EQ(files.size(), 4u);
}

// kill -9 while some devices are done and others in the middle; the next start does
// the rest and nothing twice: one accepted transfer, one UID and one label per device.
TEST_F(StationSim, KilledAndRestartedDoesNothingTwice) {
  // Two files more than the six devices need, so a second UID given by mistake would show as an
  // extra file and not as an empty pool.
  PutUids(0, 8);
  // Slows the transfers down, so that with two jobs the kill finds some devices done and others
  // not.
  ASSERT_EQ(SimControl("up-stall all 4 data"), "ok");
  const std::vector<std::string> args = Args({"--package", Package(256), "--uid", "--sync-time", "--label",
                                              (base_ / "labels").string(), "--print", "labels", "--jobs", "2"});
  {
    StationProcess station(args);
    ASSERT_TRUE(station.WaitFor(
        [](const StationProcess::Events& events) {
          bool transferring = false;
          for (const auto& [mac, e] : StationProcess::Latest(events))
            transferring |= e.state == "working" && e.step == "upgrade";
          for (const StationEvent& e : events) transferring |= e.event == "progress" && e.sent > 0;
          return StationProcess::Count(events, "done") >= 2 && transferring;
        },
        90s))
        << station.Errors();
    // SIGKILL cannot be caught, so the station has no chance to close its records; the next start
    // finds them as they were.
    station.Signal(SIGKILL);
    EXPECT_EQ(station.Wait(10s), 128 + SIGKILL);
  }
  ASSERT_EQ(SimControl("up-stall all 0"), "ok");
  std::vector<std::string> rest = args;
  // Six is the whole fleet here, with the devices finished before the kill counted in.
  rest.insert(rest.end(), {"--stop-after", "6"});
  StationProcess station(rest);
  ASSERT_EQ(station.Wait(90s), 0) << station.Errors();
  std::set<std::string> files;
  for (int i = 0; i < 6; ++i) {
    const std::string mac = MacOf(i);
    EXPECT_EQ(StationProcess::Latest(station.AllEvents()).at(mac).state, "done") << mac;
    // Counted by the device itself, so a transfer repeated after the kill would show even if the
    // ledger missed it.
    EXPECT_EQ(Stat(i, "completed"), 1) << mac;
    EXPECT_EQ(Count(mac, ops::Operation::SetUid, ledger::Result::Ok), 1u) << mac;
    // Takes every UID entry whatever its result, so a retry with another file would bring the set
    // above six.
    for (const auto& e : History(mac, ops::Operation::SetUid)) files.insert(e.intent.uidFile);
  }
  EXPECT_EQ(files.size(), 6u) << "each file went to one device, and each device got one";
  for (int i = 0; i < 6; ++i)
    for (const auto& e : History(MacOf(i)))
      EXPECT_NE(e.outcome.result, ledger::Result::Unknown)
          << MacOf(i) << " " << ledger::OperationText(e.intent.operation) << ": the kill's open work is settled";
  const std::vector<PrintJob> jobs = Jobs();
  std::set<std::string> titles;
  for (const PrintJob& j : jobs) titles.insert(j.title);
  EXPECT_EQ(jobs.size(), 6u);
  // Six jobs with six different titles: no label was printed again in place of a missing one.
  EXPECT_EQ(titles.size(), 6u);
}

// Ctrl-C in the middle of four transfers: each gets its abort request, every intent an
// outcome, the station ends within a second or two, and the next start finishes them.
TEST_F(StationSim, CtrlCAbortsTheTransfersAndPutsEveryIntentOnRecord) {
  // The slowed transfers and the larger package keep all four devices sending at once, long enough
  // for the signal to reach them.
  ASSERT_EQ(SimControl("up-stall all 4 data"), "ok");
  const std::vector<std::string> args = Args({"--package", Package(1024)});
  {
    StationProcess station(args);
    ASSERT_TRUE(station.WaitFor(
        [](const StationProcess::Events& events) {
          std::set<std::string> sending;
          // Gathers MACs, not events, since one device reports progress many times; a sent count
          // above 0 shows that data really went out.
          for (const StationEvent& e : events)
            if (e.event == "progress" && e.sent > 0) sending.insert(e.mac);
          return sending.size() == 4;
        },
        60s))
        << station.Errors();
    station.Signal(SIGINT);
    ASSERT_EQ(station.Wait(10s), 0) << station.Errors();
    EXPECT_LT(station.SecondsSinceSignal(), 2.5);
  }
  for (int i = 0; i < 4; ++i) {
    const auto upgrade = History(MacOf(i), ops::Operation::Upgrade);
    ASSERT_EQ(upgrade.size(), 1u) << i;
    EXPECT_EQ(upgrade[0].outcome.result, ledger::Result::Cancelled) << i;
    // Asked of the simulator: the ledger only tells what the station meant to do, this that the
    // request arrived.
    EXPECT_GE(Stat(i, "aborted"), 1) << "told to drop it: " << i;
  }
  ASSERT_EQ(SimControl("up-stall all 0"), "ok");
  std::vector<std::string> rest = args;
  rest.insert(rest.end(), {"--stop-after", "4"});
  StationProcess station(rest);
  ASSERT_EQ(station.Wait(90s), 0) << station.Errors();
  // The cancelled entry stays beside the new one, so only the Ok entries are counted.
  for (int i = 0; i < 4; ++i) EXPECT_EQ(Count(MacOf(i), ops::Operation::Upgrade, ledger::Result::Ok), 1u) << i;
}

// Each case has one thing wrong, from no step at all to a pool folder that does not exist, and all
// must be refused before a ledger file or a connection is made.
TEST_F(StationSim, BadArgumentsExitWith2AndTouchNothing) {
  const std::string pkg = Package(4);
  const fs::path bare = base_ / "no-version.bin";
  // Four bytes end just where the version text would begin, at offset 4.
  std::ofstream(bare, std::ios::binary) << "abcd";
  const std::vector<std::vector<std::string>> cases = {
      {},
      {"--encoding", "main-fps=99"},
      {"--osd", "text7=x"},
      {"--only-firmware-below", "V5"},
      {"--package", "/dev/null"},
      {"--package", bare.string()},
      {"--print", "no-such-queue"},
      {"--uid", "--pool", (base_ / "nowhere").string()},
  };
  for (const auto& c : cases) {
    // Args is not used here, as its pool and station name would be in every case; the empty case
    // is to have nothing but a ledger path.
    std::vector<std::string> args = {"--ledger", Ledger()};
    args.insert(args.end(), c.begin(), c.end());
    StationProcess station(args);
    EXPECT_EQ(station.Wait(30s), 2) << (c.empty() ? "(nothing)" : c.front()) << ": " << station.Errors();
  }
  EXPECT_FALSE(fs::exists(Ledger())) << "refused before the ledger was opened";
  // Stat gives -1 for a missing field, so 0 means that the simulator did count and saw no
  // connection.
  for (int i = 0; i < 4; ++i) EXPECT_EQ(Stat(i, "connections"), 0) << i;
}

// Work a killed station left open is settled when its devices answer the next start:
// an upgrade by the version the device reports, a UID by the UID it reports now against
// the one it had; each as an outcome of its own, linked to its intent. What cannot be
// read back from a device stays open and is said; another station's work is its own.
TEST_F(StationSim, AKilledStationsOpenWorkIsSettledOnItsNextStart) {
  const std::string package = Package(64);
  std::string sha;
  {
    std::ifstream in(package, std::ios::binary);
    sha = ledger::Sha256Hex(std::string((std::istreambuf_iterator<char>(in)), {}));
  }
  // Device 0 now looks as if its upgrade had gone through, device 1 as if it had not, and device 2
  // as if its new UID had arrived.
  ASSERT_EQ(SimControl(std::string("set 0 firmware ") + kVersion), "ok");
  ASSERT_EQ(SimControl("set 1 firmware V5.0.0 old"), "ok");
  ASSERT_EQ(SimControl("set 2 uid SBKU-after-2"), "ok");
  std::map<std::string, std::string> ids;
  {
    // Writes an intent without an outcome, which is what a station killed in the middle of a step
    // leaves behind. The id is kept under station, MAC and operation, so that this very entry can
    // be found again later.
    auto open = [&](const char* station, ops::Operation op, int device, const std::string& before) {
      ledger::Opened opened = ledger::Open(Ledger(), {station, "", 5000});
      ASSERT_TRUE(opened.ledger) << opened.error.message;
      ledger::Intent intent;
      intent.operation = op;
      intent.mac = MacOf(device);
      intent.firmwareBefore = op == ops::Operation::Upgrade ? before : "";
      // For a UID the intent holds the one the device had before; a different UID reported now
      // shows that the write went through.
      intent.uid = op == ops::Operation::SetUid ? before : "";
      intent.uidFile = op == ops::Operation::SetUid ? "QZVN-0002.bin" : "";
      intent.packageSha256 = op == ops::Operation::Upgrade ? sha : "";
      ids[std::string(station) + MacOf(device) + ledger::OperationText(op)] = opened.ledger->RecordIntent(intent).id;
    };
    open("bench-1", ops::Operation::Upgrade, 0, "V5.0.0 old");
    open("bench-1", ops::Operation::Upgrade, 1, "V5.0.0 old");
    open("bench-1", ops::Operation::SetUid, 2, "SBKA-before-2");
    open("bench-1", ops::Operation::SyncTime, 3, "");
    // The same device and operation as bench-1 could have, but in another station's name.
    open("bench-2", ops::Operation::Upgrade, 3, "V5.0.0 old");
  }
  StationProcess station(Args({"--package", package, "--stop-after", "4"}));
  // Status 0 though device 1's old upgrade is settled as failed: it is sent the package in this
  // run and ends done.
  ASSERT_EQ(station.Wait(60s), 0) << station.Errors();
  auto entry = [&](const char* bench, int device, ops::Operation op) {
    // Looked up by id, because this run adds upgrade entries of its own for the same MACs.
    for (const auto& e : History(MacOf(device), op))
      if (e.id == ids[std::string(bench) + MacOf(device) + ledger::OperationText(op)]) return e;
    return ledger::Entry{};
  };
  const ledger::Entry upgraded = entry("bench-1", 0, ops::Operation::Upgrade);
  EXPECT_EQ(upgraded.outcome.result, ledger::Result::Ok);
  EXPECT_EQ(upgraded.outcome.cause, std::string("settled at start: the device reports ") + kVersion);
  EXPECT_FALSE(upgraded.outcomeId.empty()) << "an outcome of its own, linked to the intent";
  const ledger::Entry stayed = entry("bench-1", 1, ops::Operation::Upgrade);
  EXPECT_EQ(stayed.outcome.result, ledger::Result::Failed);
  // Compared with the version noted in the intent: unchanged means that the upgrade never took
  // effect.
  EXPECT_EQ(stayed.outcome.cause, "settled at start: the device still reports V5.0.0 old");
  const ledger::Entry uid = entry("bench-1", 2, ops::Operation::SetUid);
  EXPECT_EQ(uid.outcome.result, ledger::Result::Ok);
  EXPECT_EQ(uid.outcome.cause, "settled at start: the device reports UID SBKU-after-2");
  EXPECT_EQ(entry("bench-1", 3, ops::Operation::SyncTime).outcome.result, ledger::Result::Unknown);
  EXPECT_EQ(entry("bench-2", 3, ops::Operation::Upgrade).outcome.result, ledger::Result::Unknown)
      << "another station's work is left to it";
  bool said = false;
  for (const StationEvent& e : station.AllEvents())
    said |= e.event == "notice" && e.text.find(MacOf(3)) == 0 && e.text.find("time-sync") != std::string::npos;
  EXPECT_TRUE(said) << "the work that cannot be read back is said";
  EXPECT_EQ(Stat(0, "completed"), 0) << "settled as upgraded: not sent again";
}

// Failures on record count across restarts within --retries: a device that keeps
// coming back with its old firmware is not sent the package again at the next start,
// and shows as failed where an operator looks first, even while silent; --retry-failed
// tries it afresh, on purpose.
TEST_F(StationSim, FailuresCountAcrossRestartsAndRetryFailedTriesAgain) {
  // The device accepts each transfer and comes back unchanged, so it fails on every run and its
  // count of completed transfers tells how often the package was sent.
  ASSERT_EQ(SimControl("up-keep-version 2 on"), "ok");
  const std::vector<std::string> args = Args({"--package", Package(64), "--retries", "1", "--stop-after", "4"});
  auto failedAt = [](StationProcess& station) { return StationProcess::Latest(station.AllEvents()).at(MacOf(2)); };
  {
    StationProcess first(args);
    ASSERT_EQ(first.Wait(60s), 1) << first.Errors();
    EXPECT_EQ(failedAt(first).cause.rfind("failed 2 times: came back with V", 0), 0u) << failedAt(first).cause;
  }
  // One retry, so two transfers; the later checks compare with this number.
  ASSERT_EQ(Stat(2, "completed"), 2);
  {
    StationProcess again(args);
    ASSERT_EQ(again.Wait(60s), 1) << again.Errors();
    EXPECT_EQ(failedAt(again).state, "failed");
    // Still 2 times, not 3: the count comes from the ledger and no new try was added.
    EXPECT_EQ(failedAt(again).cause.rfind("failed 2 times: came back with V", 0), 0u) << failedAt(again).cause;
  }
  EXPECT_EQ(Stat(2, "completed"), 2) << "not sent again at the next start";
  ASSERT_EQ(SimControl("silent 2 on"), "ok");
  {
    StationProcess silent(args);
    // The run reaches --stop-after 4 with one device silent, so a failure known from the ledger is
    // enough to count it as ended.
    ASSERT_EQ(silent.Wait(60s), 1) << silent.Errors();
    EXPECT_EQ(failedAt(silent).state, "failed") << "shown though it does not answer";
  }
  ASSERT_EQ(SimControl("silent 2 off"), "ok");
  std::vector<std::string> retry = args;
  retry.push_back("--retry-failed");
  StationProcess afresh(retry);
  ASSERT_EQ(afresh.Wait(60s), 1) << afresh.Errors();
  // The count starts over with --retry-failed: 2 times again, not 4.
  EXPECT_EQ(failedAt(afresh).cause.rfind("failed 2 times: ", 0), 0u) << failedAt(afresh).cause;
  // Two transfers from the first run and two from this one.
  EXPECT_EQ(Stat(2, "completed"), 4) << "tried afresh, within --retries";
}

// A UID file whose UID went to a device before, copied back into the pool: the station
// names it, sets it aside and gives the next file.
TEST_F(StationSim, AUidFileCopiedBackIsSetAsideAndTheNextOneGiven) {
  PutUids(0, 2);
  {
    // The block ends the first station before the files are moved about, so the second one alone
    // has the pool and the ledger.
    StationProcess first(Args({"--uid"}));
    ASSERT_TRUE(first.WaitFor(
        [](const StationProcess::Events& e) {
          return StationProcess::Count(e, "done") == 2 && StationProcess::Count(e, "waiting") == 2;
        },
        60s))
        << first.Errors();
    first.Signal(SIGINT);
    ASSERT_EQ(first.Wait(10s), 0);
  }
  // A file that was given lies in UsedEncrypts; copied back it has its old name and content, as if
  // someone had restored the folder.
  fs::copy_file(base_ / "UsedEncrypts" / "QZVN-1000.bin", base_ / "Encrypts" / "QZVN-1000.bin");
  SettlePoolFile(base_ / "Encrypts" / "QZVN-1000.bin");
  // The only fresh file, QZVN-1002.bin. It sorts after the copied one, and one device must still
  // go without.
  PutUids(2, 1);
  StationProcess station(Args({"--uid"}));
  ASSERT_TRUE(station.WaitFor(
      [](const StationProcess::Events& e) {
        // The two devices of the first run count as done, the third gets the fresh file and the
        // fourth waits. A fourth done here would mean that the copied UID was used.
        return StationProcess::Count(e, "done") == 3 && StationProcess::Count(e, "waiting") == 1;
      },
      60s))
      << station.Errors();
  station.Signal(SIGINT);
  ASSERT_EQ(station.Wait(10s), 0);
  bool named = false;
  for (const StationEvent& e : station.AllEvents())
    named |= e.event == "notice" && e.text.rfind("UID file QZVN-1000.bin holds", 0) == 0 &&
             e.text.find("DuplicateEncrypts") != std::string::npos;
  EXPECT_TRUE(named);
  EXPECT_TRUE(fs::exists(base_ / "DuplicateEncrypts" / "QZVN-1000.bin"));
  std::map<std::string, std::set<std::string>> macsOf;
  // Grouped by the hash of the UID, not by file name, so the same UID under another name would be
  // noticed too.
  for (int i = 0; i < 4; ++i)
    for (const auto& e : History(MacOf(i), ops::Operation::SetUid)) macsOf[e.intent.uidSha256].insert(e.intent.mac);
  EXPECT_EQ(macsOf.size(), 3u);
  for (const auto& [sha, macs] : macsOf) EXPECT_EQ(macs.size(), 1u) << "a UID on two devices";
}

// Two benches on one server, the server stopped between them: the second bench sees
// the first one's devices, and while it cannot ask the server it gives none of them a
// UID or a label and says why at once; with the server back they are done before, and
// no device has a second UID.
TEST_F(StationSim, TwoBenchesOnOneServerGiveNoDeviceASecondUid) {
  ledger_test::OwnServer server;
  if (!server.up()) GTEST_SKIP() << "no test server of its own (SORBECK_PG_TEST_SERVER): run through ctest";
  ledger_test::ServerDatabase database(server.dir());
  PutUids(0, 4);
  const fs::path other = base_ / "bench-b";
  for (const char* folder : {"Encrypts", "UsedEncrypts", "labels"}) fs::create_directories(other / folder);
  // The second bench has four UIDs of its own, so nothing but the ledger keeps it from giving them
  // out.
  for (int i = 0; i < 4; ++i) {
    const fs::path file = other / "Encrypts" / ("QZVN-2" + std::to_string(i) + ".bin");
    std::ofstream(file, std::ios::binary) << "SBKU-b-" << tag_ << "-" << i << "\nsecret";
    SettlePoolFile(file);
  }
  auto bench = [&](const char* name, const fs::path& pool, std::vector<std::string> more) {
    // Set in the test process before the fork, so the child inherits it. With separate data
    // folders the benches share only the server.
    setenv("XDG_DATA_HOME", (base_ / (std::string(name) + "-data")).c_str(), 1);  // a PC of its own
    std::vector<std::string> args = {"--ledger", database.uri(), "--station",
                                     name,       "--pool",       pool.string(),
                                     "--uid",    "--label",      (pool / "labels").string()};
    args.insert(args.end(), more.begin(), more.end());
    return std::make_unique<StationProcess>(args);
  };
  {
    auto a = bench("bench-a", base_, {"--stop-after", "4"});
    ASSERT_EQ(a->Wait(90s), 0) << a->Errors();
  }
  // The first bench has finished, so its four UIDs are on the server before it goes down.
  ASSERT_TRUE(server.Run("stop", "immediate"));
  {
    auto b = bench("bench-b", other, {});
    ASSERT_TRUE(b->WaitFor(
        [](const StationProcess::Events& e) {
          for (const auto& [mac, d] : StationProcess::Latest(e))
            if (d.state != "waiting" || d.cause.find("the ledger's server cannot be reached") == std::string::npos)
              return false;
          // Without this an empty list would pass the loop above, and the wait would end before
          // any device was seen.
          return StationProcess::Latest(e).size() == 4;
        },
        60s))
        << b->Errors();
    bool said = false;
    for (const StationEvent& e : b->AllEvents())
      said |= e.event == "notice" && e.text.rfind("the ledger's server cannot be reached", 0) == 0;
    EXPECT_TRUE(said) << "said at once, not at the end";
    b->Signal(SIGINT);
    EXPECT_EQ(b->Wait(20s), 0) << b->Errors();
  }
  // All four files are still in the pool, so none was set aside for a device while it waited.
  EXPECT_EQ(std::distance(fs::directory_iterator(other / "Encrypts"), fs::directory_iterator()), 4)
      << "no UID taken while the server was away";
  EXPECT_TRUE(fs::is_empty(other / "labels"));
  ASSERT_TRUE(server.Run("start"));
  {
    auto b = bench("bench-b", other, {"--stop-after", "4"});
    ASSERT_EQ(b->Wait(90s), 0) << b->Errors();
    // The second bench knows them only from the server, as its own data folder holds nothing of
    // the first one's work.
    for (const auto& [mac, e] : StationProcess::Latest(b->AllEvents())) EXPECT_TRUE(e.doneBefore) << mac;
  }
  // The variable was changed for the whole test process, so it is removed before the ledger is
  // read from here.
  unsetenv("XDG_DATA_HOME");
  // Joined with the outcomes, so that only UIDs that were really set count, whichever bench set
  // them.
  const auto okUids =
      ledger_test::PgColumn(database.uri(),
                            "SELECT i.mac FROM ledger_intents i JOIN ledger_outcomes o ON o.intent_id = i.id"
                            " WHERE i.operation = 'uid' AND o.result = 'ok'");
  EXPECT_EQ(okUids.size(), 4u);
  // The total of four alone would also fit two UIDs on one device and none on another.
  for (int i = 0; i < 4; ++i) EXPECT_EQ(okUids.count(MacOf(i)), 1u) << MacOf(i) << ": one UID, ever";
  // Intents are counted, not outcomes, so even a step that was begun and given up would show.
  EXPECT_EQ(ledger_test::PgColumn(database.uri(), "SELECT id FROM ledger_intents WHERE station = 'bench-b'").size(), 0u)
      << "bench B did nothing to them";
}

}  // namespace
