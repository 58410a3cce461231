#pragma once
// The station's firmware transfers: one package to many devices over the window's
// transfer core (a registry of UploadThreads by MAC key), each put on record through the
// operations layer. A small seam of its own, so the rest of the station does not care
// how a transfer is run. Thread-safe: the registry is used under one lock.
#include <mutex>
#include <string>

#include "operations/device_operations.h"
#include "operations/upgrade_records.h"
#include "upgrade/upload_registry.h"

namespace station {

class Transfers {
 public:
  Transfers(std::string package, UploadTimeouts timeouts, ledger::Ledger* ledger);
  Transfers(const Transfers&) = delete;
  Transfers& operator=(const Transfers&) = delete;

  // Puts the intent on record, then begins the transfer to `device` (keyed by its MAC).
  // Empty with `error` set when it cannot be recorded or begun: nothing was sent.
  std::string Begin(const ops::Device& device, std::string* error);
  UploadProgress Progress(const std::string& mac);
  bool Active(const std::string& mac);
  // The device went away: its transfer is aborted at the next turn.
  void Cancel(const std::string& mac);
  // The outcome of a transfer that ended (see ops::RecordUpgradeOutcome).
  bool Record(const std::string& intentId, const UploadProgress& p, const std::string& verified,
              const std::string& unverified, std::string* error);
  // Every running transfer gets its abort request, as the upgrade window does when it
  // closes; a transfer whose end request is out is left to the device. Nothing begins
  // afterwards.
  void StopAll();

  const ops::PackageRecord& Package() const { return record_; }

 private:
  const std::string package_;
  const ops::PackageRecord record_;
  ledger::Ledger* const ledger_;
  std::mutex mutex_;
  UploadRegistry registry_;
  bool stopped_ = false;
};

}  // namespace station
