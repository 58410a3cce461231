#pragma once
// Camera logins the operator entered: for the program's run in memory and, when asked,
// kept in the desktop's secret store (the Secret Service, through libsecret) under the
// device they are for. Never in a file of the program's, a log or the ledger.
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "liveview/rtsp_guard.h"

class LoginStore {
 public:
  // The process's store.
  static LoginStore& Process();

  // The login for `device` (a MAC key): the one entered in this run, else the one the
  // secret store keeps.
  std::optional<StreamLogin> Find(const std::string& device);
  // Keeps `login` for this run and, with `remember`, in the secret store; false when it
  // could not go there (none runs).
  bool Keep(const std::string& device, const StreamLogin& login, bool remember);
  // Whether a secret store answers on the session's bus.
  static bool SecretStoreRuns();

 private:
  std::mutex mutex_;
  std::map<std::string, StreamLogin> run_;
};
