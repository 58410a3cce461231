/*
 * Finds the settings files and the data folder from the environment, and parses the files into one
 * set of values. Files are read most important first and a key's first value is kept, so that
 * order alone decides which wins. Lines that cannot be used become problems with their place, and
 * reading goes on.
 */
#include "platform/config_file.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <sstream>

#include "platform/files.h"

namespace {

constexpr std::size_t kMostBytes = 64 * 1024;

// An environment variable that names an absolute path; relative ones are ignored, as
// the XDG rules say.
std::string AbsoluteEnv(const char* name) {
  // Unset, empty and relative values all give "", which callers take as the cue for their default.
  const char* value = std::getenv(name);
  return value && value[0] == '/' ? value : "";
}

std::string Trimmed(const std::string& text) {
  // "\r" is trimmed too, so lines ending in CRLF read the same.
  const std::size_t first = text.find_first_not_of(" \t\r");
  if (first == std::string::npos) return "";
  const std::size_t last = text.find_last_not_of(" \t\r");
  return text.substr(first, last - first + 1);
}

void ReadOne(const std::string& path, const std::vector<std::string>& keys, ConfigFile* config) {
  // A FIFO or a folder in its place is no settings file, and cannot hang a start.
  std::string text;
  const int error = ReadRegularFile(path, kMostBytes, &text);
  // EFBIG is let through so the beginning of an oversized file still counts; any other error skips
  // the file without a problem noted.
  if (error != 0 && error != EFBIG) return;
  config->read.push_back(path);
  std::istringstream lines(text);
  std::string line;
  for (int number = 1; std::getline(lines, line); ++number) {
    const std::string where = path + ", line " + std::to_string(number);
    const std::string trimmed = Trimmed(line);
    if (trimmed.empty() || trimmed[0] == '#' || trimmed[0] == ';') continue;
    // Split at the first "=", so a value may hold more: "a = b=c" gives key "a" and value "b=c".
    const std::size_t equals = trimmed.find('=');
    if (equals == std::string::npos) {
      config->problems.push_back(where + ": not \"key = value\"");
      continue;
    }
    const std::string key = Trimmed(trimmed.substr(0, equals));
    if (std::find(keys.begin(), keys.end(), key) == keys.end()) {
      std::string known;
      for (const std::string& k : keys) known += (known.empty() ? "" : ", ") + k;
      config->problems.push_back(where + ": \"" + key + "\" is not a setting (" + known + ")");
      continue;
    }
    // emplace never overwrites: the first setting of a key wins, within a file as well as across
    // files.
    config->values.emplace(key, ConfigValue{Trimmed(trimmed.substr(equals + 1)), where});
  }
}

}  // namespace

std::vector<std::string> ConfigFilePlaces() {
  std::vector<std::string> places;
  std::string home = AbsoluteEnv("XDG_CONFIG_HOME");
  // With neither variable usable, the user's file is left out and only the system places remain.
  if (home.empty() && !AbsoluteEnv("HOME").empty()) home = AbsoluteEnv("HOME") + "/.config";
  if (!home.empty()) places.push_back(home + "/sorbeck/sorbeck.conf");
  const char* dirs = std::getenv("XDG_CONFIG_DIRS");
  std::istringstream list(dirs && *dirs ? dirs : "/etc/xdg");
  // Empty and relative entries are skipped: "/a::b:/c" yields places under /a and /c.
  for (std::string dir; std::getline(list, dir, ':');)
    if (!dir.empty() && dir[0] == '/') places.push_back(dir + "/sorbeck/sorbeck.conf");
  return places;
}

ConfigFile ReadConfigFiles(const std::vector<std::string>& keys) {
  ConfigFile config;
  for (const std::string& place : ConfigFilePlaces()) ReadOne(place, keys, &config);
  return config;
}

std::string UserDataFolder(bool make) {
  std::string base = AbsoluteEnv("XDG_DATA_HOME");
  if (base.empty() && !AbsoluteEnv("HOME").empty()) base = AbsoluteEnv("HOME") + "/.local/share";
  if (base.empty()) return "";
  const std::string folder = base + "/sorbeck";
  if (!make) return folder;
  // Each level as the XDG rules make it; one that exists already is left as it is.
  for (std::size_t slash = base.find('/', 1); slash != std::string::npos; slash = base.find('/', slash + 1))
    mkdir(base.substr(0, slash).c_str(), 0700);
  // The loop makes only the levels before a slash: for /home/u/.local/share it stops at
  // /home/u/.local, so the base itself is made here, before the folder inside it. Results of mkdir
  // are not checked; the path is returned either way.
  mkdir(base.c_str(), 0700);
  mkdir(folder.c_str(), 0700);
  return folder;
}
