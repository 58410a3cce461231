#include "station/transfers.h"

#include <future>

namespace station {

namespace {

ops::UpgradeSettings Settings(UploadTimeouts timeouts, const std::atomic<bool>* stopping) {
  ops::UpgradeSettings s;
  s.timeouts = timeouts;
  s.cancel = stopping;
  // Device after device all day: a worker whose transfer ended is not kept for it.
  s.retireThreads = true;
  return s;
}

}  // namespace

Transfers::Transfers(std::shared_ptr<const ops::Package> package, UploadTimeouts timeouts, ledger::Ledger* ledger,
                     const std::atomic<bool>* stopping)
    : package_(std::move(package)), ledger_(ledger), upgrader_(Settings(timeouts, stopping)) {}

ops::UpgradeOutcome Transfers::Run(const ops::Device& device) {
  // The upgrader may tell after this call returned (a Stop), so the promise is shared.
  const auto told = std::make_shared<std::promise<ops::UpgradeOutcome>>();
  std::future<ops::UpgradeOutcome> ended = told->get_future();
  ops::UpgradeBatch batch;
  batch.targets = {{device.mac, device}};
  batch.package = package_->TransferPath();
  batch.ledger = ledger_;
  batch.described = package_->Record();
  batch.ended = [told](std::size_t, const ops::UpgradeOutcome& o) { told->set_value(o); };
  upgrader_.Start(std::move(batch));
  return ended.get();
}

void Transfers::Cancel(const std::string& mac) { upgrader_.Cancel({mac}); }

void Transfers::Stop() { upgrader_.Stop(); }

}  // namespace station
