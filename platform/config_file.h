#pragma once
// A bench's settings file and its data folder, in the places the XDG base directory
// rules give: "sorbeck/sorbeck.conf" in $XDG_CONFIG_HOME (by default ~/.config), then in
// each folder of $XDG_CONFIG_DIRS (by default /etc/xdg); the data in
// $XDG_DATA_HOME/sorbeck (by default ~/.local/share/sorbeck).
//
// The file holds "key = value" lines; "#" or ";" begins a comment line, blank lines are
// skipped, blanks around keys and values are trimmed. A key set in an earlier file
// (the user's own) wins over a later one (the system's).
#include <map>
#include <string>
#include <vector>

struct ConfigValue {
  std::string value;
  std::string where;  // "FILE, line N"
};

struct ConfigFile {
  std::map<std::string, ConfigValue> values;
  std::vector<std::string> read;      // the files that were read, in order
  std::vector<std::string> problems;  // lines not taken, for people: "FILE, line 3: ..."
};

// The settings files, most important first, whether they exist or not.
std::vector<std::string> ConfigFilePlaces();

// Reads the settings files; only `keys` are taken, any other key is a problem. A file
// is read up to its first 64 KiB.
ConfigFile ReadConfigFiles(const std::vector<std::string>& keys);

// The user's data folder for Sorbeck; empty when neither $XDG_DATA_HOME nor $HOME is an
// absolute path. With `make` it is made (and the levels above it, 0700, as the XDG rules
// ask) when missing.
std::string UserDataFolder(bool make);
