/*
 * Turns the upgrader's asynchronous batch into a blocking call for one device. Run waits for the
 * batch's end callback, passing on progress and asking whether the device is gone; Record later
 * closes what a completed transfer left open.
 */
#include "station/transfers.h"

#include <future>
#include <memory>

namespace station {

namespace {

constexpr auto kLook = std::chrono::milliseconds(100);

ops::UpgradeSettings Settings(UploadTimeouts timeouts, const std::atomic<bool>* cancel) {
  ops::UpgradeSettings s;
  s.timeouts = timeouts;
  s.cancel = cancel;
  // Device after device all day: a thread whose transfer ended is not kept for it.
  s.retireThreads = true;
  return s;
}

}  // namespace

// record_ is built from package_, which works because package_ is declared first in the class.
Transfers::Transfers(std::string package, UploadTimeouts timeouts, ledger::Ledger* ledger,
                     const std::atomic<bool>* cancel)
    : package_(std::move(package)),
      record_(ops::DescribePackage(package_)),
      ledger_(ledger),
      upgrader_(Settings(timeouts, cancel)) {}

ops::UpgradeOutcome Transfers::Run(const ops::Device& device, const Watch& watch) {
  // The upgrader may tell after this call returned (a Stop), so the promise is shared.
  const auto told = std::make_shared<std::promise<ops::UpgradeOutcome>>();
  std::future<ops::UpgradeOutcome> ended = told->get_future();
  ops::UpgradeBatch batch;
  batch.targets = {{device.mac, device}};
  batch.package = package_;
  batch.ledger = ledger_;
  batch.described = record_;
  batch.recordCompleted = false;
  // A promise takes a value only once, so this relies on one call for the single target.
  batch.ended = [told](std::size_t, const ops::UpgradeOutcome& o) { told->set_value(o); };
  upgrader_.Start(std::move(batch));
  bool aborted = false;
  // After a cancel the loop keeps waiting, since the outcome still arrives through the callback.
  while (ended.wait_for(kLook) != std::future_status::ready) {
    if (const std::optional<UploadProgress> p = upgrader_.Progress(device.mac)) watch.progress(*p);
    if (!aborted && watch.gone()) {
      upgrader_.Cancel({device.mac});
      aborted = true;
    }
  }
  ops::UpgradeOutcome outcome = ended.get();
  // The transfer may end between two polls, so the final figures are passed on here.
  if (outcome.end == ops::UpgradeEnd::Transferred) watch.progress(outcome.progress);
  return outcome;
}

bool Transfers::Record(const std::string& intentId, const UploadProgress& p, const std::string& verified,
                       const std::string& unverified, std::string* error) {
  return ops::RecordUpgradeOutcome(*ledger_, intentId, p, verified, unverified, error);
}

void Transfers::Stop() { upgrader_.Stop(); }

}  // namespace station
