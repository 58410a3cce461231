#include "app/window_upgrades.h"

#include <atomic>

namespace {

ops::UpgradeSettings WindowSettings(UploadTimeouts timeouts, std::uint16_t port,
                                    const TransferRunner::Notices* notices) {
  ops::UpgradeSettings s;
  s.timeouts = timeouts;
  s.port = port;
  // New threads are paced, so a large batch never creates them all at once.
  s.startPacing = timeouts.afterCreate;
  s.readError = [notices](const std::string& path, const std::string& text) {
    if (notices->readError) notices->readError(path, text);
  };
  return s;
}

}  // namespace

WindowUpgrades::WindowUpgrades(UploadTimeouts timeouts, std::uint16_t port)
    : upgrader_(WindowSettings(timeouts, port, &notices_)) {}

void WindowUpgrades::Start(std::vector<Target> targets, const std::string& package) {
  // A second start replaces the devices still waiting from the first.
  upgrader_.DropWaiting();
  ops::UpgradeBatch batch;
  batch.package = package;
  batch.ledger = ledger_;
  for (Target& t : targets) batch.targets.push_back({t.key, {t.key, std::move(t.address), std::move(t.firmware)}});
  // Devices kept from starting are told once per start, however many they are, and so
  // are ends the ledger lacks.
  auto warned = std::make_shared<std::atomic<bool>>(false);
  auto noOutcome = std::make_shared<std::atomic<bool>>(false);
  batch.ended = [this, warned, noOutcome](std::size_t, const ops::UpgradeOutcome& o) {
    if (o.end == ops::UpgradeEnd::NotRecorded && !warned->exchange(true) && notices_.notRecorded)
      notices_.notRecorded(o.ledgerError);
    if (o.end != ops::UpgradeEnd::NotRecorded && !o.ledgerError.empty() && !noOutcome->exchange(true) &&
        notices_.outcomeNotRecorded)
      notices_.outcomeNotRecorded(o.ledgerError);
    if (o.end == ops::UpgradeEnd::CannotStart && !o.target.device.ip.empty() && notices_.noThread) notices_.noThread();
  };
  upgrader_.Start(std::move(batch));
}

void WindowUpgrades::Cancel(const std::vector<std::string>& keys) {
  upgrader_.DropWaiting();
  upgrader_.Cancel(keys);
}

std::optional<UploadProgress> WindowUpgrades::Progress(const std::string& key) const { return upgrader_.Progress(key); }

int WindowUpgrades::Unfinished() const { return static_cast<int>(upgrader_.Unfinished()); }
