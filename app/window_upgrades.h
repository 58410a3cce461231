#pragma once
// The upgrade window's transfers through the operations layer's upgrader: one new
// transfer thread per afterCreate pause, every transfer on the main window's ledger.
#include <memory>

#include "ledger/ledger.h"
#include "operations/upgrader.h"
#include "upgrade/ui/up_load_dialog.h"

class WindowUpgrades : public TransferRunner {
 public:
  explicit WindowUpgrades(UploadTimeouts timeouts = {}, std::uint16_t port = upgrade::kUpgradePort);

  // Where the transfers of later starts go on record; none: nowhere. It must outlive them.
  void SetLedger(ledger::Ledger* ledger) { ledger_ = ledger; }

  void SetNotices(Notices notices) override { notices_ = std::move(notices); }
  void Start(std::vector<Target> targets, const std::string& package) override;
  void Cancel(const std::vector<std::string>& keys) override;
  std::optional<UploadProgress> Progress(const std::string& key) const override;
  int Unfinished() const override;
  void Stop() override { upgrader_.Stop(); }

 private:
  Notices notices_;  // before the upgrader: its threads call them until it is gone
  ledger::Ledger* ledger_ = nullptr;
  ops::Upgrader upgrader_;
};
