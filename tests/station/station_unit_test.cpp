// The station's rules without a network: which step a device still needs by its
// ledger, which UID or label record stands in the way, how --encoding and --osd read,
// and how the table fits a terminal.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <filesystem>
#include <thread>

#include "ctl/station_options.h"
#include "ctl/station_table.h"
#include "ledger/ledger.h"
#include "operations/labels.h"
#include "operations/uids.h"
#include "sim/command_server.h"
#include "station/board.h"
#include "station/labels.h"
#include "station/steps.h"

namespace {

using ledger::Entry;
using ledger::Result;
using Operation = ops::Operation;
using Step = std::optional<ops::Operation>;  // none: done

std::string Word(const Step& step) { return step ? station::StepText(*step) : "done"; }

// Builds a ledger row as NextStep would read it. Upgrades get the same package hash as Everything,
// so by default they count as upgrades with the chosen package; a case that needs another one
// overwrites the hash.
Entry Record(Operation op, Result result, std::int64_t timeMs, const std::string& mac = "02:5b:20:00:00:01") {
  Entry e;
  e.timeMs = timeMs;
  e.intent.operation = op;
  e.intent.mac = mac;
  e.outcome.result = result;
  if (op == Operation::Upgrade) e.intent.packageSha256 = "new";
  return e;
}

// A label in files; with a queue, its print.
Entry Label(Result result, const std::string& uid, const std::string& queue, const std::string& mac) {
  Entry e = Record(queue.empty() ? Operation::Label : Operation::Print, result, 50, mac);
  e.intent.uid = uid;
  e.intent.printQueue = queue;
  return e;
}

// Chooses all the steps, with the package at V9 and hash "new". Printing and the firmware limit
// stay at their defaults, so that a case can switch on just the one it is about.
station::Choice Everything() {
  station::Choice c;
  c.upgrade = c.uid = c.clock = c.encoding = c.osd = c.label = true;
  c.packageVersion = "V9";
  c.packageSha256 = "new";
  return c;
}

TEST(StationSteps, TheLedgerSaysWhereADeviceGoesOn) {
  const station::Facts old{"V5", 17, "UID-1"};
  const station::Facts upgraded{"V9", 17, "UID-1"};
  station::Choice printing = Everything();
  printing.print = true;
  station::Choice below = Everything();
  below.onlyBelow = "V5";
  Entry otherPackage = Record(Operation::Upgrade, Result::Ok, 30);
  otherPackage.intent.packageSha256 = "older";
  struct Case {
    const char* what;
    station::Choice choice;
    station::Facts facts;
    std::vector<Entry> history;  // newest first
    std::set<Operation> skip;
    Step expected;
  };
  const Case cases[] = {
      {"a new device", Everything(), old, {}, {}, Operation::Upgrade},
      {"already on the package's version", Everything(), upgraded, {}, {}, Operation::SetUid},
      {"firmware not below the limit", below, old, {}, {}, Operation::SetUid},
      {"an upgrade that did not take is no reason to skip it",
       Everything(),
       old,
       {Record(Operation::Upgrade, Result::Ok, 10)},
       {},
       Operation::Upgrade},
      {"a UID long ago counts: one per device, ever",
       Everything(),
       upgraded,
       {Record(Operation::Upgrade, Result::Ok, 100), Record(Operation::SetUid, Result::Ok, 10)},
       {},
       Operation::SyncTime},
      {"a UID that nobody confirmed does not",
       Everything(),
       upgraded,
       {Record(Operation::SetUid, Result::Unknown, 10)},
       {},
       Operation::SetUid},
      {"a clock set before the upgrade is set again",
       Everything(),
       upgraded,
       {Record(Operation::Upgrade, Result::Ok, 100), Record(Operation::SetUid, Result::Ok, 90),
        Record(Operation::SyncTime, Result::Ok, 80)},
       {},
       Operation::SyncTime},
      {"an upgrade with another package is no mark",
       Everything(),
       upgraded,
       {otherPackage, Record(Operation::SetUid, Result::Ok, 20), Record(Operation::SyncTime, Result::Ok, 10)},
       {},
       Operation::Encode},
      {"resumes at the first step without an ok outcome",
       Everything(),
       upgraded,
       {Record(Operation::Encode, Result::Cancelled, 140), Record(Operation::SyncTime, Result::Ok, 130),
        Record(Operation::SetUid, Result::Ok, 120), Record(Operation::Upgrade, Result::Ok, 100)},
       {},
       Operation::Encode},
      {"a label of another UID is not this one's",
       Everything(),
       upgraded,
       {Label(Result::Ok, "UID-0", "", "02:5b:20:00:00:01"), Record(Operation::Osd, Result::Ok, 40),
        Record(Operation::Encode, Result::Ok, 40), Record(Operation::SyncTime, Result::Ok, 40),
        Record(Operation::SetUid, Result::Ok, 40)},
       {},
       Operation::Label},
      {"labelled: done",
       Everything(),
       upgraded,
       {Label(Result::Ok, "UID-1", "", "02:5b:20:00:00:01"), Record(Operation::Osd, Result::Ok, 40),
        Record(Operation::Encode, Result::Ok, 40), Record(Operation::SyncTime, Result::Ok, 40),
        Record(Operation::SetUid, Result::Ok, 40)},
       {},
       std::nullopt},
      {"a label only in files is not a printed one",
       printing,
       upgraded,
       {Label(Result::Ok, "UID-1", "", "02:5b:20:00:00:01"), Record(Operation::Osd, Result::Ok, 40),
        Record(Operation::Encode, Result::Ok, 40), Record(Operation::SyncTime, Result::Ok, 40),
        Record(Operation::SetUid, Result::Ok, 40)},
       {},
       Operation::Print},
      {"printed: done",
       printing,
       upgraded,
       {Label(Result::Ok, "UID-1", "q", "02:5b:20:00:00:01"), Label(Result::Ok, "UID-1", "", "02:5b:20:00:00:01"),
        Record(Operation::Osd, Result::Ok, 40), Record(Operation::Encode, Result::Ok, 40),
        Record(Operation::SyncTime, Result::Ok, 40), Record(Operation::SetUid, Result::Ok, 40)},
       {},
       std::nullopt},
      {"a dry pool skips the UID and its label, not the rest",
       Everything(),
       upgraded,
       {},
       {Operation::SetUid, Operation::Label},
       Operation::SyncTime},
      {"nothing left but the UID",
       Everything(),
       upgraded,
       {Record(Operation::Osd, Result::Ok, 40), Record(Operation::Encode, Result::Ok, 40),
        Record(Operation::SyncTime, Result::Ok, 40)},
       {Operation::SetUid, Operation::Label},
       std::nullopt},
  };
  for (const Case& c : cases)
    EXPECT_EQ(Word(station::NextStep(c.choice, c.facts, c.history, c.skip)), Word(c.expected)) << c.what;
}

TEST(StationSteps, AUidThatDidNotArriveIsSentAgainNeverASecondOne) {
  Entry failed = Record(Operation::SetUid, Result::Failed, 20);
  failed.intent.uidFile = "QZVN-2.bin";
  Entry older = Record(Operation::SetUid, Result::Unknown, 10);
  older.intent.uidFile = "QZVN-1.bin";
  const auto again = ops::UidToResend({failed, older});
  ASSERT_TRUE(again);
  EXPECT_EQ(again->intent.uidFile, "QZVN-2.bin");
  Entry ok = Record(Operation::SetUid, Result::Ok, 30);
  ok.intent.uidFile = "QZVN-3.bin";
  EXPECT_FALSE(ops::UidToResend({ok, failed}));
  EXPECT_FALSE(ops::UidToResend({}));
  // A file that never left the pool (its move failed) is not what the device holds.
  Entry kept = Record(Operation::SetUid, Result::Failed, 40);
  kept.intent.uidFile = "QZVN-4.bin";
  kept.outcome.cause = "not sent: the file could not be moved";
  const auto past = ops::UidToResend({kept, failed});
  ASSERT_TRUE(past);
  EXPECT_EQ(past->intent.uidFile, "QZVN-2.bin");
  EXPECT_FALSE(ops::UidToResend({kept}));
}

TEST(StationSteps, AUidIsPrintedOnceWhateverDeviceReportsIt) {
  const std::string me = "02:5b:20:00:00:01", other = "02:5b:20:00:00:02";
  EXPECT_FALSE(ops::PrintedElsewhere({Label(Result::Ok, "U", "labels", me)}, me));
  EXPECT_FALSE(ops::PrintedElsewhere({Label(Result::Ok, "U", "", other)}, me)) << "files only";
  EXPECT_FALSE(ops::PrintedElsewhere({Label(Result::Failed, "U", "labels", other)}, me));
  EXPECT_TRUE(ops::PrintedElsewhere({Label(Result::Ok, "U", "labels", other)}, me));
  EXPECT_TRUE(ops::PrintedElsewhere({Label(Result::Unknown, "U", "labels", other)}, me)) << "perhaps printed";
  EXPECT_TRUE(ops::PrintUnsettled({Label(Result::Unknown, "U", "labels", me)}, me));
  EXPECT_FALSE(ops::PrintUnsettled({Label(Result::Ok, "U", "labels", me)}, me));
  EXPECT_EQ(station::LabelFileStem("02:5b:20:00:00:03"), "02-5b-20-00-00-03");
}

// The failures of a step on record from earlier runs, since its newest success: an
// upgrade's and its verification's alike, cancelled ones not, an ok transfer that came
// back with the old version no success.
TEST(StationSteps, FailuresOnRecordCountSinceTheNewestSuccess) {
  auto failed = [](Operation op, Result result, std::int64_t at, const char* cause) {
    Entry e = Record(op, result, at);
    e.outcome.cause = cause;
    return e;
  };
  const std::vector<Entry> history = {
      // newest first
      failed(Operation::Verify, Result::Failed, 90, "came back with V1, not V9"),
      failed(Operation::Upgrade, Result::Ok, 80, ""),
      failed(Operation::Upgrade, Result::Cancelled, 70, "cancelled"),
      failed(Operation::Upgrade, Result::Refused, 60, "refused start"),
      failed(Operation::SyncTime, Result::Failed, 55, "timed out"),
      failed(Operation::Verify, Result::Ok, 50, ""),
      failed(Operation::Upgrade, Result::Failed, 40, "no connection"),
  };
  const station::Failures all = station::FailuresOnRecord(history, Operation::Upgrade, 0, 100);
  EXPECT_EQ(all.count, 2u);
  EXPECT_EQ(all.cause, "came back with V1, not V9");
  EXPECT_EQ(station::FailuresOnRecord(history, Operation::Upgrade, 65, 100).count, 1u) << "forgiven before 65";
  EXPECT_EQ(station::FailuresOnRecord(history, Operation::Upgrade, 0, 85).count, 1u) << "this run's are its own";
  EXPECT_EQ(station::FailuresOnRecord(history, Operation::SyncTime, 0, 100).count, 1u);
  EXPECT_EQ(station::FailedTimes(1, "x"), "failed 1 time: x");
  EXPECT_EQ(station::FailedTimes(3, "x"), "failed 3 times: x");
}

// Devices per minute over the last minutes, earlier runs' included and never less than
// a minute's worth: five devices done in one second are five a minute.
TEST(StationBoard, DevicesPerMinuteAreCountedOverTheLastMinutes) {
  station::Board burst(nullptr, nullptr);
  burst.Start();
  for (int i = 0; i < 5; ++i) burst.Completed("02:5b:20:00:00:0" + std::to_string(i));
  EXPECT_DOUBLE_EQ(burst.CurrentTotals().perMinute, 5.0);

  station::Board restarted(nullptr, nullptr);
  restarted.Start();
  std::vector<std::pair<std::string, std::int64_t>> done;
  for (int i = 0; i < 8; ++i)  // the last run's, over its last two minutes
    done.emplace_back("02:5b:20:00:01:0" + std::to_string(i), restarted.StartMs() - 120000 + i * 15000);
  done.emplace_back("02:5b:20:00:02:00", restarted.StartMs() - 400000);  // too long ago
  restarted.Recall({}, done);
  EXPECT_NEAR(restarted.CurrentTotals().perMinute, 4.0, 0.05) << "not reset by the restart";
}

TEST(StationOptions, EncodingAndOsdTakeTheCommandsOwnOptions) {
  EncodeOptions e;
  std::string error;
  // Commas separate encoding items within one argument, and the option may be given several times,
  // so one call covers both forms.
  ASSERT_TRUE(ParseEncodingItems({"main-resolution=1080p,main-fps=25", "sub-bitrate=512", "channel=2"}, &e, &error))
      << error;
  EXPECT_EQ(e.mainResolution, "1080p");
  EXPECT_EQ(e.mainFps, "25");
  EXPECT_EQ(e.subBitrate, "512");
  EXPECT_EQ(e.channel, 2);
  // Uses the options filled in above, which shows that "defaults" replaces a value already set:
  // 1080p becomes 720p.
  ASSERT_TRUE(ParseEncodingItems({"defaults"}, &e, &error));
  EXPECT_EQ(e.mainResolution, "720p");
  for (const char* bad : {"main-resolution=9k", "main-bitrate=fast", "colour=red", "channel=0", "main-fps"}) {
    // Cleared for each item, so that a message left by the one before cannot satisfy the prefix
    // check.
    error.clear();
    EXPECT_FALSE(ParseEncodingItems({bad}, &e, &error)) << bad;
    EXPECT_EQ(error.rfind("--encoding", 0), 0u) << error;
  }

  OsdOptions o;
  // Here a comma belongs to the value, both in a text and in a position, so each OSD item needs an
  // argument of its own.
  ASSERT_TRUE(ParseOsdItems({"text2=Line A, bench 3", "pos2=100,200", "hide=1", "no-time"}, &o, &error)) << error;
  // Texts are numbered from 1 on the command line and stored from 0, so text2 is at index 1.
  // `hide` keeps the numbers as they were typed.
  EXPECT_EQ(o.text[1], "Line A, bench 3");
  EXPECT_TRUE(o.textGiven[1]);
  EXPECT_EQ(o.position[1], "100,200");
  EXPECT_EQ(o.hide, std::vector<int>{1});
  EXPECT_TRUE(o.noTime);
  for (const char* bad : {"text7=x", "pos1=nowhere", "hide=9", "no-time=yes", "time-format=soon"}) {
    error.clear();
    EXPECT_FALSE(ParseOsdItems({bad}, &o, &error)) << bad;
    EXPECT_EQ(error.rfind("--osd", 0), 0u) << error;
  }
}

TEST(StationTable, FitsTheTerminalAndPutsWhatNeedsEyesFirst) {
  std::vector<station::DeviceView> devices(30);
  for (std::size_t i = 0; i < devices.size(); ++i) {
    devices[i].mac = "02:5b:20:00:00:" + std::to_string(10 + i);
    devices[i].ip = "10.77.1." + std::to_string(i + 1);
    devices[i].order = i + 1;
    devices[i].state = station::State::Done;
    devices[i].step = Operation::Print;
    devices[i].uid = "SBKU-" + std::to_string(i);
    devices[i].endedAt = static_cast<double>(i);
  }
  devices[20].state = station::State::Failed;
  devices[20].step = Operation::Upgrade;
  devices[20].cause = "refused start\x1b[2J";
  devices[25].state = station::State::Working;
  devices[25].step = Operation::Upgrade;
  devices[25].sent = 512;
  devices[25].total = 1024;
  station::Totals totals;
  totals.done = 28;
  totals.failed = 1;
  totals.inProgress = 1;
  const auto lines = StationTableLines("station", devices, totals, {"UID pool empty"}, 12, 100, false);
  ASSERT_EQ(lines.size(), 11u) << "a line short of the terminal's height";
  for (const std::string& line : lines) {
    EXPECT_LE(line.size(), 99u) << line;
    EXPECT_EQ(line.find('\x1b'), std::string::npos) << "device text cannot move the cursor";
  }
  // A failed device first: it needs a person, and must not fall into the "more" line.
  EXPECT_NE(lines[2].find("failed: refused start"), std::string::npos) << lines[2];
  EXPECT_NE(lines[3].find("upgrade"), std::string::npos) << lines[3];
  EXPECT_NE(lines[3].find("50%"), std::string::npos) << lines[3];
  EXPECT_NE(lines[4].find("SBKU-29"), std::string::npos) << "the newest done next: " << lines[4];
  EXPECT_NE(lines[8].find("24 more: 24 done"), std::string::npos) << lines[8];
  EXPECT_EQ(lines[9].rfind("done 28   failed 1   in progress 1", 0), 0u) << lines[9];
  EXPECT_EQ(lines[10], "! UID pool empty");

  // The ledger's server out of reach: said under the heading, and the table still fits.
  totals.ledger = "the ledger's server cannot be reached; UIDs, labels and \"done before\" wait for it";
  const auto waiting = StationTableLines("station", devices, totals, {"UID pool empty"}, 12, 100, false);
  ASSERT_EQ(waiting.size(), 11u);
  EXPECT_EQ(waiting[1].rfind("! ledger: the ledger's server cannot be reached", 0), 0u) << waiting[1];
  EXPECT_NE(waiting[3].find("failed: refused start"), std::string::npos) << waiting[3];
}

TEST(StationLedger, LabelsAreOnRecordAndFoundByTheirUid) {
  const std::string dir = ::testing::TempDir() + "station-ledger-" + std::to_string(getpid());
  std::filesystem::create_directories(dir);
  ledger::Opened opened = ledger::Open(dir + "/ledger.sqlite", {});
  ASSERT_TRUE(opened.ledger) << opened.error.message;
  ledger::Intent print;
  print.operation = Operation::Print;
  print.mac = "02:5B:20:00:00:01";
  print.uid = "SBKU-000001";
  print.printQueue = "labels";
  const ledger::Written written = opened.ledger->RecordIntent(print);
  ASSERT_TRUE(written.ok()) << written.error.message;
  // A printed label as older versions kept it: a label record with its queue.
  ledger::Intent older = print;
  older.operation = Operation::Label;
  older.uid = "SBKU-000002";
  ASSERT_TRUE(opened.ledger->RecordIntent(older).ok());
  ledger::Intent uid;
  uid.operation = Operation::SetUid;
  uid.mac = "02:5b:20:00:00:02";
  uid.uidFile = "QZVN-1.bin";
  ASSERT_TRUE(opened.ledger->RecordIntent(uid).ok());
  const auto found = opened.ledger->UidFileHistory("SBKU-000001");
  ASSERT_EQ(found.rows.size(), 1u);
  EXPECT_EQ(found.rows[0].intent.operation, Operation::Print);
  EXPECT_EQ(found.rows[0].intent.printQueue, "labels");
  EXPECT_EQ(found.rows[0].intent.uid, "SBKU-000001");
  EXPECT_TRUE(found.rows[0].intent.uidFile.empty());
  EXPECT_EQ(found.rows[0].outcome.result, Result::Unknown);
  const auto legacy = opened.ledger->UidFileHistory("SBKU-000002");
  ASSERT_EQ(legacy.rows.size(), 1u);
  EXPECT_EQ(legacy.rows[0].intent.operation, Operation::Print);
  EXPECT_EQ(legacy.rows[0].intent.printQueue, "labels");
  ledger::HistoryFilter prints;
  prints.operation = Operation::Print;
  EXPECT_EQ(opened.ledger->History(prints).rows.size(), 2u);
  EXPECT_EQ(ledger::ParseOperation("label"), Operation::Label);
  opened.ledger.reset();
  std::filesystem::remove_all(dir);
}

// Workers ask for their labels and the thread that serves makes them; a stop releases
// a worker still waiting, and nothing is made after it.
TEST(StationLabels, MadeByTheServingThreadForEveryWorkerUntilTheStop) {
  namespace fs = std::filesystem;
  const fs::path dir = fs::path(::testing::TempDir()) / ("station-labels-" + std::to_string(getpid()));
  fs::create_directories(dir);
  auto mac = [](int i) { return "02:5b:20:00:00:0" + std::to_string(i); };
  std::mutex mutex;
  std::condition_variable asked;
  bool waiting = false;
  station::LabelMaker maker(dir.string(), [&] {
    std::lock_guard<std::mutex> lock(mutex);
    waiting = true;
    asked.notify_all();
  });
  // The owner's thread serves when asked, as the station's does.
  auto serve = [&](std::chrono::milliseconds most) {
    std::unique_lock<std::mutex> lock(mutex);
    asked.wait_for(lock, most, [&] { return waiting; });
    waiting = false;
    lock.unlock();
    maker.Serve();
  };
  constexpr int kWorkers = 3;
  std::optional<ops::LabelFiles> made[kWorkers];
  std::atomic<int> ended{0};
  std::vector<std::thread> workers;
  for (int i = 0; i < kWorkers; ++i)
    workers.emplace_back([&, i] {
      made[i] = maker.Make(mac(i), "SBKU-00000" + std::to_string(i));
      ++ended;
    });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (ended < kWorkers && std::chrono::steady_clock::now() < deadline) serve(std::chrono::milliseconds(20));
  for (std::thread& t : workers) t.join();
  for (int i = 0; i < kWorkers; ++i) {
    ASSERT_TRUE(made[i]) << i;
    EXPECT_TRUE(made[i]->ok()) << made[i]->error;
    EXPECT_TRUE(fs::is_regular_file(made[i]->png)) << made[i]->png;
    EXPECT_TRUE(fs::is_regular_file(made[i]->bmp)) << made[i]->bmp;
  }

  std::optional<ops::LabelFiles> late = ops::LabelFiles{};
  std::thread late8([&] { late = maker.Make(mac(8), "SBKU-000008"); });
  {
    // Stopped once the worker waits to be served: the stop must release it.
    std::unique_lock<std::mutex> lock(mutex);
    EXPECT_TRUE(asked.wait_for(lock, std::chrono::seconds(10), [&] { return waiting; }));
    waiting = false;
  }
  maker.Stop();
  late8.join();
  EXPECT_FALSE(late);
  EXPECT_FALSE(maker.Make(mac(9), "SBKU-000009"));
  serve(std::chrono::milliseconds(20));
  EXPECT_FALSE(fs::exists(dir / "02-5b-20-00-00-08.png"));
  EXPECT_FALSE(fs::exists(dir / "02-5b-20-00-00-09.png"));
  fs::remove_all(dir);
}

// The simulated device must report UIDs by the same rule the tests write pool files with: the
// first line counts and what follows it stays out. A line with a space in it is no UID and gives
// an empty result, as does an empty record.
TEST(SimUidRecord, TheDeviceReportsTheRecordsFirstLine) {
  // Base64 of "SBKU-1\nsecret", "SBKU-2", "bad uid\n", "" and 81 x "A".
  EXPECT_EQ(P2pUidOfRecord("U0JLVS0xCnNlY3JldA=="), "SBKU-1");
  EXPECT_EQ(P2pUidOfRecord("U0JLVS0y"), "SBKU-2");
  EXPECT_EQ(P2pUidOfRecord("YmFkIHVpZAo="), "");
  EXPECT_EQ(P2pUidOfRecord(""), "");
  std::string long81;
  // Each group of four Base64 characters holds 3 bytes, so 27 groups make 81. The result is cut to
  // the limit, not rejected.
  for (int i = 0; i < 27; ++i) long81 += "QUFB";
  EXPECT_EQ(P2pUidOfRecord(long81).size(), kMaxSimUidBytes);
}

}  // namespace
