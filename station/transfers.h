#pragma once
// The station's firmware transfers: one package to device after device through the
// operations layer's upgrader, which puts each on record and gives its worker back once
// it ended. A small seam of its own, so the rest of the station does not care how a
// transfer is run. Thread-safe: each visit runs its own device's transfer.
#include <memory>
#include <optional>
#include <string>

#include "operations/device_operations.h"
#include "operations/package.h"
#include "operations/upgrader.h"

namespace station {

class Transfers {
 public:
  // Once `stopping` is set no transfer begins any more.
  Transfers(std::shared_ptr<const ops::Package> package, UploadTimeouts timeouts, ledger::Ledger* ledger,
            const std::atomic<bool>* stopping);
  Transfers(const Transfers&) = delete;
  Transfers& operator=(const Transfers&) = delete;

  // One transfer to `device`, keyed by its MAC: its intent on record before the first
  // byte, then the package. Returns once it ended, its outcome on record.
  ops::UpgradeOutcome Run(const ops::Device& device);
  // The transfer of `mac` is aborted (its device went away); it ends as cancelled.
  void Cancel(const std::string& mac);
  std::optional<UploadProgress> Progress(const std::string& mac) const { return upgrader_.Progress(mac); }
  // Every running transfer gets its abort request, as the upgrade window does when it
  // closes; a transfer whose end request is out is left to the device. Every Run ends
  // with the outcome on record.
  void Stop();

 private:
  const std::shared_ptr<const ops::Package> package_;
  ledger::Ledger* const ledger_;
  ops::Upgrader upgrader_;
};

}  // namespace station
