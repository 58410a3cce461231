// Fills a ledger (an SQLite file or a PostgreSQL server) with days of a simulated line,
// written through the ledger's own code as stations write it: for each device a
// sighting, its upgrade, UID, label and print with their outcomes, and the station's verdict;
// some fail with a cause, some go away, some are only seen; heartbeats every minute.
// A few records break the rules on purpose (two UIDs on a device, a UID on two devices,
// a label printed twice, a UID reported by two devices), and one device's texts are
// hostile (markup and a right-to-left override).
//
//   sorbeck-fill-ledger --ledger WHERE [--spool-dir DIR] [--records N] [--days D]
//                       [--stations K] [--end-ms MS] [--heartbeat-s S] [--seed N]
//   sorbeck-fill-ledger --ledger WHERE --script FILE --station NAME [--spool-dir DIR]
//
// With --script, each line of FILE is one record written now as station NAME, its
// fields separated by tabs:
//   sighting  MAC ADDRESS FIRMWARE UID VERDICT CAUSE
//   heartbeat DONE FAILED WORKING WAITING GONE ACTIVITY [last]
//   change    MAC ADDRESS OPERATION RESULT CAUSE
//
// The simulated time ends at --end-ms (default: now). Each station writes from a thread
// of its own; a server's records go through a spool per station in --spool-dir.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "ledger/ledger.h"
#include "ledger/station_recorder.h"

namespace {

constexpr std::int64_t kDayMs = 86'400'000;
constexpr const char* kOldFirmware[] = {"V5.2.0 build 20240101", "V5.2.3 build 20240415", "V5.3.1 build 20240820"};
constexpr const char* kNewFirmware = "V5.4.0 build 20241201";
constexpr const char* kCauses[] = {"refused the upgrade",
                                   "came back with V5.2.3 build 20240415, not V5.4.0 build 20241201",
                                   "no answer with V5.4.0 build 20241201 in time", "connection lost mid-transfer"};

struct Settings {
  std::string where;
  std::string spoolDir = "/tmp";
  std::int64_t records = 2000;
  int days = 1;
  int stations = 2;
  std::int64_t endMs = 0;
  int heartbeatSeconds = 60;
  unsigned seed = 1;
  std::string script;
  std::string station;
};

struct Station {
  int index = 0;
  std::string name;
  std::unique_ptr<ledger::Ledger> ledger;
  std::atomic<std::int64_t> now{0};
  std::int64_t written = 0;
  std::string error;
};

std::string Mac(std::int64_t n) {
  char key[24];
  std::snprintf(key, sizeof key, "02:5c:%02x:%02x:%02x:%02x", static_cast<int>(n >> 24 & 255),
                static_cast<int>(n >> 16 & 255), static_cast<int>(n >> 8 & 255), static_cast<int>(n & 255));
  return key;
}

std::string Address(std::int64_t n) {
  return "10.77." + std::to_string(1 + n / 250 % 250) + "." + std::to_string(1 + n % 250);
}

class Writer {
 public:
  Writer(Station& s, std::int64_t budget) : s_(s), budget_(budget) {}
  bool Full() const { return s_.written >= budget_ || !s_.error.empty(); }

  std::string Intent(const ledger::Intent& intent) {
    const ledger::Written w = s_.ledger->RecordIntent(intent);
    return Count(w) ? w.id : std::string();
  }
  void Outcome(const std::string& id, ledger::Result result, const std::string& cause, const std::string& after) {
    if (!id.empty()) Count(s_.ledger->RecordOutcome(id, {result, cause, after}));
  }
  // The intent with its outcome, `stepMs` later.
  void Change(const ledger::Intent& intent, ledger::Result result, const std::string& cause = "",
              const std::string& after = "", std::int64_t stepMs = 3000) {
    const std::string id = Intent(intent);
    s_.now += stepMs;
    Outcome(id, result, cause, after);
  }
  void Saw(const ledger::Sighting& sighting) { Count(s_.ledger->RecordSighting(sighting)); }
  void Beat(ledger::StationRecorder& recorder, const ledger::Heartbeat& counts, bool last = false) {
    const ledger::Written w = recorder.Beat(counts, last);
    if (!w.id.empty() || w.error) Count(w);
  }

 private:
  bool Count(const ledger::Written& w) {
    if (w.error) s_.error = w.error.message;
    else ++s_.written;
    return w.ok();
  }
  Station& s_;
  const std::int64_t budget_;
};

// One station's share of the line: devices one after another from `fromMs` on.
void RunStation(Station& s, const Settings& settings, std::int64_t budget, std::int64_t fromMs) {
  std::mt19937_64 random(settings.seed * 7919 + static_cast<unsigned>(s.index));
  auto chance = [&](int percent) { return static_cast<int>(random() % 100) < percent; };
  Writer w(s, budget);
  s.now = fromMs;
  ledger::StationRecorder recorder(s.ledger.get(), "0.1.0", std::chrono::seconds(settings.heartbeatSeconds),
                                   [&s] { return s.now.load(); });
  std::int64_t deviceRecords = 0;
  ledger::Heartbeat counts;
  const std::int64_t beatMs = settings.heartbeatSeconds * 1000LL;
  for (std::int64_t d = 0; !w.Full() && s.now < settings.endMs; ++d) {
    // Paced so that the budget lasts to the end: the devices still to come, at the
    // records a device has taken so far, beside a heartbeat a minute all along.
    const double perDevice = d ? static_cast<double>(deviceRecords) / static_cast<double>(d) : 9;
    const std::int64_t leftMs = settings.endMs - s.now;
    const double devicesLeft = std::max(1.0, static_cast<double>(budget - s.written - leftMs / beatMs) / perDevice);
    const std::int64_t gapMs = std::max<std::int64_t>(1000, static_cast<std::int64_t>(leftMs / devicesLeft));
    const std::int64_t before = s.written;
    const std::int64_t n = static_cast<std::int64_t>(s.index) << 24 | d;
    ledger::Sighting seen;
    seen.mac = Mac(n);
    seen.address = Address(n);
    seen.firmware = kOldFirmware[random() % std::size(kOldFirmware)];
    seen.uid = "SBKA-" + std::to_string(n) + "-KQZ";
    const std::int64_t arrived = s.now;
    w.Saw(seen);
    counts.working = 1;
    counts.activity = "upgrading " + seen.mac;
    w.Beat(recorder, counts);
    if (chance(8)) {  // up to date or left alone: only seen, then gone
      s.now += 20'000;
      seen.verdict = ledger::Verdict::Gone;
      seen.cause = "not on the LAN any more";
      w.Saw(seen);
      ++counts.gone;
    } else {
      ledger::Intent upgrade;
      upgrade.operation = ledger::Operation::Upgrade;
      upgrade.mac = seen.mac;
      upgrade.address = seen.address;
      upgrade.firmwareBefore = seen.firmware;
      upgrade.packageName = "fw-5.4.0.bin";
      upgrade.packageSize = 4 << 20;
      upgrade.packageSha256 = std::string(64, 'a');
      if (chance(10)) {
        const std::string cause = kCauses[random() % std::size(kCauses)];
        w.Change(upgrade, chance(20) ? ledger::Result::Refused : ledger::Result::Failed, cause, "", 8000);
        seen.verdict = ledger::Verdict::Failed;
        seen.cause = cause;
        w.Saw(seen);
        ++counts.failed;
      } else {
        w.Change(upgrade, ledger::Result::Ok, "", kNewFirmware, 8000);
        seen.firmware = kNewFirmware;
        w.Saw(seen);
        ledger::Intent uid;
        uid.operation = ledger::Operation::SetUid;
        uid.mac = seen.mac;
        uid.address = seen.address;
        uid.firmwareBefore = seen.firmware;
        uid.uidFile = "QZVN-" + std::to_string(n) + ".bin";
        uid.uidSha256 = ledger::Sha256Hex(uid.uidFile);
        w.Change(uid, ledger::Result::Ok);
        seen.uid = "QZVN-" + std::to_string(n);
        ledger::Intent label;
        label.operation = ledger::Operation::Label;
        label.mac = seen.mac;
        label.address = seen.address;
        label.uid = seen.uid;
        w.Change(label, ledger::Result::Ok);
        label.operation = ledger::Operation::Print;
        label.printQueue = "labels";
        w.Change(label, ledger::Result::Ok);
        if (chance(3)) {
          s.now += 10'000;
          seen.verdict = ledger::Verdict::Gone;
          seen.cause = "unplugged";
          ++counts.gone;
        } else {
          seen.verdict = ledger::Verdict::Done;
          ++counts.done;
        }
        w.Saw(seen);
      }
    }
    deviceRecords += s.written - before;
    counts.working = 0;
    counts.activity = "waiting for devices";
    // Heartbeats through the gap until the next device.
    for (; s.now < arrived + gapMs && !w.Full(); s.now += beatMs) w.Beat(recorder, counts);
    s.now = arrived + gapMs;
  }
  if (s.error.empty()) w.Beat(recorder, counts, true);
}

// The records that break the rules, on the first station, near the end.
void Breaches(Station& s, std::int64_t atMs) {
  Writer w(s, INT64_MAX);
  s.now = atMs;
  auto uid = [](const std::string& mac, const std::string& file) {
    ledger::Intent i;
    i.operation = ledger::Operation::SetUid;
    i.mac = mac;
    i.address = "10.77.9.1";
    i.uidFile = file;
    i.uidSha256 = ledger::Sha256Hex(file);
    return i;
  };
  w.Change(uid("02:5d:00:00:00:01", "QZVN-TWICE-A.bin"), ledger::Result::Ok);
  w.Change(uid("02:5d:00:00:00:01", "QZVN-TWICE-B.bin"), ledger::Result::Ok);
  w.Change(uid("02:5d:00:00:00:02", "QZVN-SHARED.bin"), ledger::Result::Ok);
  w.Change(uid("02:5d:00:00:00:03", "QZVN-SHARED.bin"), ledger::Result::Ok);
  ledger::Intent label;
  label.operation = ledger::Operation::Print;
  label.mac = "02:5d:00:00:00:04";
  label.uid = "QZVN-PRINTED-TWICE";
  label.printQueue = "labels";
  w.Change(label, ledger::Result::Ok);
  w.Change(label, ledger::Result::Ok);
  // A device whose texts would run as markup or read backwards if shown as they are.
  const std::string hostile = "<script>alert(1)</script>\xE2\x80\xAEKQZ-1234";
  ledger::Sighting evil;
  evil.mac = "02:5d:00:00:00:05";
  evil.address = "10.77.9.5";
  evil.firmware = "V5.1.0<b>old</b>";
  evil.uid = hostile;
  w.Saw(evil);
  ledger::Intent reboot;
  reboot.operation = ledger::Operation::Reboot;
  reboot.mac = evil.mac;
  reboot.address = evil.address;
  reboot.firmwareBefore = evil.firmware;
  w.Change(reboot, ledger::Result::Failed, "device said <img src=x onerror=alert(2)>\xE2\x80\xAE");
  ledger::Sighting twin = evil;
  twin.mac = "02:5d:00:00:00:06";
  twin.address = "10.77.9.6";
  w.Saw(twin);
}

bool Parse(int argc, char** argv, Settings* s) {
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string key = argv[i], value = argv[i + 1];
    if (key == "--ledger") s->where = value;
    else if (key == "--spool-dir") s->spoolDir = value;
    else if (key == "--records") s->records = std::atoll(value.c_str());
    else if (key == "--days") s->days = std::atoi(value.c_str());
    else if (key == "--stations") s->stations = std::atoi(value.c_str());
    else if (key == "--end-ms") s->endMs = std::atoll(value.c_str());
    else if (key == "--heartbeat-s") s->heartbeatSeconds = std::atoi(value.c_str());
    else if (key == "--seed") s->seed = static_cast<unsigned>(std::atoi(value.c_str()));
    else if (key == "--script") s->script = value;
    else if (key == "--station") s->station = value;
    else return false;
  }
  return argc % 2 == 1 && !s->where.empty() && s->records > 0 && s->days > 0 && s->stations > 0 && s->stations < 200 &&
         s->heartbeatSeconds > 0;
}

std::vector<std::string> Fields(const std::string& line) {
  std::vector<std::string> fields;
  std::size_t start = 0;
  for (std::size_t tab; (tab = line.find('\t', start)) != std::string::npos; start = tab + 1)
    fields.push_back(line.substr(start, tab - start));
  fields.push_back(line.substr(start));
  return fields;
}

int RunScript(const Settings& settings) {
  ledger::OpenOptions options;
  options.station = settings.station;
  options.spool = settings.spoolDir + "/fill-spool-" + std::to_string(getpid()) + ".sqlite";
  ledger::Opened opened = ledger::Open(settings.where, options);
  if (!opened.ledger) {
    std::fprintf(stderr, "sorbeck-fill-ledger: %s\n", opened.error.message.c_str());
    return 1;
  }
  FILE* in = std::fopen(settings.script.c_str(), "r");
  if (!in) {
    std::perror(settings.script.c_str());
    return 1;
  }
  ledger::StationRecorder recorder(opened.ledger.get(), "0.1.0", std::chrono::seconds(5));
  int status = 0;
  char buf[4096];
  while (std::fgets(buf, sizeof buf, in)) {
    std::string line = buf;
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    const std::vector<std::string> f = Fields(line);
    ledger::Written written;
    if (f[0] == "sighting" && f.size() == 7) {
      written = opened.ledger->RecordSighting(
          {f[1], f[2], f[3], f[4], ledger::ParseVerdict(f[5]).value_or(ledger::Verdict::Seen), f[6]});
    } else if (f[0] == "heartbeat" && f.size() >= 7) {
      ledger::Heartbeat h;
      h.done = std::atoll(f[1].c_str());
      h.failed = std::atoll(f[2].c_str());
      h.working = std::atoll(f[3].c_str());
      h.waiting = std::atoll(f[4].c_str());
      h.gone = std::atoll(f[5].c_str());
      h.activity = f[6];
      written = recorder.Beat(h, f.size() > 7 && f[7] == "last");
    } else if (f[0] == "change" && f.size() == 6) {
      ledger::Intent intent;
      intent.operation = ledger::ParseOperation(f[3]).value_or(ledger::Operation::Reboot);
      intent.mac = f[1];
      intent.address = f[2];
      written = opened.ledger->RecordIntent(intent);
      if (written.ok())
        written = opened.ledger->RecordOutcome(written.id,
                                               {ledger::ParseResult(f[4]).value_or(ledger::Result::Failed), f[5], ""});
    } else if (!line.empty()) {
      written.error = {ledger::ErrorKind::Invalid, "not a record: " + line};
    }
    if (written.error) {
      std::fprintf(stderr, "sorbeck-fill-ledger: %s\n", written.error.message.c_str());
      status = 1;
    }
  }
  std::fclose(in);
  if (!opened.ledger->Flush(std::chrono::seconds(60))) status = 1;
  opened.ledger.reset();
  for (const char* suffix : {"", "-wal", "-shm"}) unlink((options.spool + suffix).c_str());
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  Settings settings;
  if (!Parse(argc, argv, &settings)) {
    std::fprintf(stderr,
                 "usage: sorbeck-fill-ledger --ledger WHERE [--spool-dir DIR] [--records N] [--days D] "
                 "[--stations K] [--end-ms MS] [--heartbeat-s S] [--seed N]\n");
    return 2;
  }
  if (!settings.script.empty()) return RunScript(settings);
  if (settings.endMs == 0)
    settings.endMs =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
  const auto started = std::chrono::steady_clock::now();
  std::vector<std::unique_ptr<Station>> stations;
  for (int k = 0; k < settings.stations; ++k) {
    auto s = std::make_unique<Station>();
    s->index = k + 1;
    s->name = "line-" + std::to_string(k + 1);
    ledger::OpenOptions options;
    options.station = s->name;
    options.spool = settings.spoolDir + "/fill-spool-" + std::to_string(getpid()) + "-" + s->name + ".sqlite";
    Station* raw = s.get();
    ledger::Opened opened = ledger::OpenWithClock(settings.where, options, [raw] { return raw->now.load(); });
    if (!opened.ledger) {
      std::fprintf(stderr, "sorbeck-fill-ledger: %s\n", opened.error.message.c_str());
      return 1;
    }
    s->ledger = std::move(opened.ledger);
    stations.push_back(std::move(s));
  }
  const std::int64_t breaches = 14;  // records Breaches writes
  const std::int64_t budget = std::max<std::int64_t>(1, (settings.records - breaches) / settings.stations);
  const std::int64_t fromMs = settings.endMs - settings.days * kDayMs;
  std::vector<std::thread> threads;
  // An SQLite file takes one writer at a time: its stations write one after another.
  const bool together = ledger::IsServerUri(settings.where);
  for (auto& s : stations) {
    threads.emplace_back([&, raw = s.get()] { RunStation(*raw, settings, budget, fromMs); });
    if (!together) threads.back().join();
  }
  for (auto& t : threads)
    if (t.joinable()) t.join();
  Breaches(*stations.front(), settings.endMs - 600'000);
  std::int64_t written = 0;
  int status = 0;
  for (auto& s : stations) {
    if (!s->ledger->Flush(std::chrono::minutes(10))) {
      std::fprintf(stderr, "sorbeck-fill-ledger: %s: records still wait for the server\n", s->name.c_str());
      status = 1;
    }
    if (!s->error.empty()) {
      std::fprintf(stderr, "sorbeck-fill-ledger: %s: %s\n", s->name.c_str(), s->error.c_str());
      status = 1;
    }
    written += s->written;
    s->ledger.reset();
    for (const char* suffix : {"", "-wal", "-shm"})
      unlink(
          (settings.spoolDir + "/fill-spool-" + std::to_string(getpid()) + "-" + s->name + ".sqlite" + suffix).c_str());
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  std::printf("%lld records from %d stations over %d day(s) in %.1f s\n", static_cast<long long>(written),
              settings.stations, settings.days, seconds);
  return status;
}
