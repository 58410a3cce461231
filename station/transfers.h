#pragma once
// The station's firmware transfers: one package to device after device through the
// operations layer's upgrader, which puts each on record and gives its thread back
// once it ended. A small seam of its own, so the rest of the station does not care
// how a transfer is run. Thread-safe: each worker runs its own device's transfer.
#include <atomic>
#include <functional>
#include <string>

#include "operations/device_operations.h"
#include "operations/upgrade_records.h"
#include "operations/upgrader.h"

namespace station {

class Transfers {
 public:
  // Once `cancel` is set, transfers end as Stop ends them, and none begins.
  Transfers(std::string package, UploadTimeouts timeouts, ledger::Ledger* ledger, const std::atomic<bool>* cancel);
  Transfers(const Transfers&) = delete;
  Transfers& operator=(const Transfers&) = delete;

  struct Watch {
    // Asked about every 100 ms; once true the transfer is aborted (the device went away).
    std::function<bool()> gone;
    std::function<void(const UploadProgress&)> progress;  // about every 100 ms
  };
  // One transfer to `device`, keyed by its MAC: its intent on record before the first
  // byte, then the package. Returns once it ended, its outcome on record, except that of
  // a completed transfer: that waits for the verify step (Record).
  ops::UpgradeOutcome Run(const ops::Device& device, const Watch& watch);
  // The outcome of a completed transfer (see ops::RecordUpgradeOutcome).
  bool Record(const std::string& intentId, const UploadProgress& p, const std::string& verified,
              const std::string& unverified, std::string* error);
  // Every running transfer gets its abort request, as the upgrade window does when it
  // closes; a transfer whose end request is out is left to the device. Every Run ends
  // with the outcome on record.
  void Stop();

  const ops::PackageRecord& Package() const { return record_; }

 private:
  const std::string package_;
  const ops::PackageRecord record_;
  ledger::Ledger* const ledger_;
  ops::Upgrader upgrader_;
};

}  // namespace station
