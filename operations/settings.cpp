#include "operations/settings.h"

#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "devicelist/uid_pool.h"
#include "platform/config_file.h"

namespace ops {
namespace {

// The first of the option, the environment variable and the settings file's key that
// is set; none: empty, from "default".
Setting Pick(const std::string& given, const char* option, const char* variable, const ConfigFile& config,
             const char* key) {
  if (!given.empty()) return {given, option};
  const char* env = variable ? std::getenv(variable) : nullptr;
  if (env && *env) return {env, variable};
  if (const auto it = config.values.find(key); it != config.values.end() && !it->second.value.empty())
    return {it->second.value, it->second.where};
  return {"", "default"};
}

std::string HostName() {
  char name[256] = {};
  if (gethostname(name, sizeof name - 1) != 0 || !name[0]) return "unknown";
  return name;
}

std::string FolderOf(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

bool SameFile(const std::string& a, const std::string& b) {
  struct stat sa {
  }, sb{};
  return stat(a.c_str(), &sa) == 0 && stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

bool PlainFile(const std::string& path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// "<path>.merged", or with a number when that is taken; the WAL's files go along.
std::string SetAside(const std::string& path) {
  std::string target = path + ".merged";
  for (int n = 2; PlainFile(target) && n < 100; ++n) target = path + ".merged-" + std::to_string(n);
  if (rename(path.c_str(), target.c_str()) != 0) return "";
  for (const char* suffix : {"-wal", "-shm"})
    if (PlainFile(path + suffix)) rename((path + suffix).c_str(), (target + suffix).c_str());
  return target;
}

// The ledger and the spool that an earlier Sorbeck kept beside the pool.
std::vector<std::string> OlderLedgers(const Settings& settings) {
  std::vector<std::string> older;
  // A pool in the user's data folder (an installed program's) holds the PC's own
  // default ledger, which is no older one even when another is named.
  const std::string data = UserDataFolder(false);
  for (const char* name : {"ledger.sqlite", "ledger-spool.sqlite"}) {
    const std::string path = settings.pool.value + "/" + name;
    if (PlainFile(path) && !SameFile(path, settings.ledger.value) && !SameFile(path, settings.Spool()) &&
        (data.empty() || !SameFile(path, data + "/" + name)))
      older.push_back(path);
  }
  return older;
}

void MergeOlder(const Settings& settings, ledger::Ledger& into, std::vector<std::string>* notes) {
  for (const std::string& older : OlderLedgers(settings)) {
    const ledger::Merged merged = into.Merge(older);
    if (merged.error) {
      notes->push_back("the ledger " + older + " beside the pool cannot be merged into " + into.Describe() + ": " +
                       merged.error.message);
      continue;
    }
    const std::string aside = SetAside(older);
    notes->push_back("the ledger " + older + " beside the pool was merged into " + into.Describe() + " (" +
                     std::to_string(merged.records) + " records); " +
                     (aside.empty() ? "it could not be renamed (" + std::string(std::strerror(errno)) +
                                          ") and is merged again next time, each record once"
                                    : "it is kept as " + aside));
  }
}

}  // namespace

const std::vector<std::string>& SettingKeys() {
  static const std::vector<std::string> keys = {"ledger", "server", "pool", "label-queue", "station"};
  return keys;
}

std::string Settings::Where() const { return server.value.empty() ? ledger.value : server.value; }

std::string Settings::Spool() const { return FolderOf(ledger.value) + "/ledger-spool.sqlite"; }

Settings ResolveSettings(const GivenSettings& given) {
  const ConfigFile config = ReadConfigFiles(SettingKeys());
  Settings s;
  s.files = config.read;
  s.problems = config.problems;
  s.pool = Pick(given.pool, "--pool", "SORBECK_UID_POOL", config, "pool");
  if (s.pool.value.empty()) s.pool.value = UidPoolFolder("");
  s.labelQueue = Pick(given.labelQueue, "--print", "SORBECK_LABEL_QUEUE", config, "label-queue");
  s.station = Pick(given.station, "--station", "SORBECK_STATION", config, "station");
  if (s.station.value.empty()) s.station.value = HostName();

  // The command line or the environment names the ledger whole: a file, or a server;
  // the settings file may name both, the file then holding the server's spool.
  const Setting named = Pick(given.ledger, "--ledger", "SORBECK_LEDGER", {}, "");
  const ConfigFile none;
  s.ledger = Pick("", nullptr, nullptr, named.value.empty() ? config : none, "ledger");
  s.server = Pick("", nullptr, nullptr, named.value.empty() ? config : none, "server");
  if (!s.ledger.value.empty() && ledger::IsServerUri(s.ledger.value) && s.server.value.empty())
    std::swap(s.ledger, s.server);
  if (!named.value.empty()) (ledger::IsServerUri(named.value) ? s.server : s.ledger) = named;
  if (s.ledger.value.empty() || ledger::IsServerUri(s.ledger.value)) {
    const std::string data = UserDataFolder(false);
    s.ledger = {(data.empty() ? s.pool.value : data) + "/ledger.sqlite", "default"};
  }
  return s;
}

PcLedger OpenPcLedger(const Settings& settings, bool forReading) {
  PcLedger pc;
  ledger::OpenOptions options;
  options.station = settings.station.value;
  options.spool = settings.Spool();
  options.readOnly = forReading;
  const bool server = !settings.server.value.empty();
  if (forReading)
    for (const std::string& older : OlderLedgers(settings))
      pc.notes.push_back("the ledger " + older +
                         " beside the pool is not merged yet (the next change merges it); "
                         "read it with --ledger " +
                         older);
  struct stat st {};
  if (forReading && !server && settings.ledger.from == "default" && lstat(settings.ledger.value.c_str(), &st) != 0 &&
      errno == ENOENT) {
    pc.noneYet = true;
    return pc;
  }
  if (!forReading && settings.ledger.from == "default") UserDataFolder(true);
  ledger::Opened opened = ledger::Open(settings.Where(), options);
  pc.error = opened.error;
  pc.ledger = std::move(opened.ledger);
  if (pc.ledger && !forReading) MergeOlder(settings, *pc.ledger, &pc.notes);
  return pc;
}

}  // namespace ops
