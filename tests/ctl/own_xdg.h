#pragma once
// Settings and data folders of the test process's own (XDG_CONFIG_HOME, XDG_CONFIG_DIRS,
// XDG_DATA_HOME), set before any test runs and inherited by every sorbeckctl it starts:
// a test reads no settings file of the user's and keeps no ledger in the user's data
// folder. Removed when the test process ends.
#include <stdlib.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

inline const std::string& OwnXdgFolder() {
  // Never destroyed: the exit handler that removes it runs after the statics' ends.
  static const std::string& folder = *new std::string([] {
    const char* tmp = std::getenv("TMPDIR");
    const std::string f = std::string(tmp && *tmp ? tmp : "/tmp") + "/sorbeck-xdg-" + std::to_string(getpid());
    std::filesystem::create_directories(f + "/config");
    std::filesystem::create_directories(f + "/etc");
    std::filesystem::create_directories(f + "/data");
    setenv("XDG_CONFIG_HOME", (f + "/config").c_str(), 1);
    setenv("XDG_CONFIG_DIRS", (f + "/etc").c_str(), 1);
    setenv("XDG_DATA_HOME", (f + "/data").c_str(), 1);
    std::atexit([] {
      std::error_code ignored;
      std::filesystem::remove_all(OwnXdgFolder(), ignored);
    });
    return f;
  }());
  return folder;
}

// The PC's ledger folder as sorbeckctl finds it in the tests.
inline std::string OwnDataFolder() { return OwnXdgFolder() + "/data/sorbeck"; }

namespace own_xdg {
inline const bool kSet = !OwnXdgFolder().empty();
}  // namespace own_xdg
