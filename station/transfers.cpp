#include "station/transfers.h"

namespace station {

Transfers::Transfers(std::string package, UploadTimeouts timeouts, ledger::Ledger* ledger)
    : package_(std::move(package)), record_(ops::DescribePackage(package_)), ledger_(ledger), registry_(timeouts) {}

std::string Transfers::Begin(const ops::Device& device, std::string* error) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (stopped_) {
    *error = "the station is stopping";
    return {};
  }
  const std::string intent = ops::RecordUpgradeIntent(*ledger_, device, record_, error);
  if (intent.empty()) {
    *error = "not sent: the ledger cannot record it (" + *error + ")";
    return {};
  }
  UploadThread* thread = nullptr;
  registry_.Find(device.mac, true, &thread);
  if (thread->Upgrade(device.ip, package_) != 0) {
    UploadProgress never;
    never.state = UploadState::Failed;
    never.failedAt = UploadStage::Connect;
    never.error = "cannot start a transfer thread";
    std::string ignored;
    ops::RecordUpgradeOutcome(*ledger_, intent, never, "", "", &ignored);
    *error = never.error;
    return {};
  }
  return intent;
}

UploadProgress Transfers::Progress(const std::string& mac) {
  std::lock_guard<std::mutex> lock(mutex_);
  UploadThread* thread = nullptr;
  if (registry_.Find(mac, false, &thread) != 0) return {};
  return thread->Progress();
}

bool Transfers::Active(const std::string& mac) {
  std::lock_guard<std::mutex> lock(mutex_);
  UploadThread* thread = nullptr;
  return registry_.Find(mac, false, &thread) == 0 && thread->Active();
}

void Transfers::Cancel(const std::string& mac) {
  std::lock_guard<std::mutex> lock(mutex_);
  UploadThread* thread = nullptr;
  if (registry_.Find(mac, false, &thread) == 0) thread->Cancel();
}

bool Transfers::Record(const std::string& intentId, const UploadProgress& p, const std::string& verified,
                       const std::string& unverified, std::string* error) {
  return ops::RecordUpgradeOutcome(*ledger_, intentId, p, verified, unverified, error);
}

void Transfers::StopAll() {
  std::lock_guard<std::mutex> lock(mutex_);
  stopped_ = true;
  registry_.StopAll();
}

}  // namespace station
