#pragma once
// Ledgers for tests of what writes to one: a real ledger that takes its time, as a
// distant server does (or that loses its outcomes, as a disk that fills up meanwhile),
// and one that refuses every write, as a full disk does.
#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include "ledger/ledger.h"

class SlowLedger : public ledger::Ledger {
 public:
  // `beforeIntent` sees each intent just before it is written.
  SlowLedger(ledger::Ledger& real, std::chrono::milliseconds pause,
             std::function<void(const ledger::Intent&)> beforeIntent = {})
      : real_(real), pause_(pause), beforeIntent_(std::move(beforeIntent)) {}
  // From now on outcomes are refused, as by a disk that filled up.
  void RefuseOutcomes() { refuseOutcomes_ = true; }
  ledger::Written RecordIntent(const ledger::Intent& intent) override {
    std::this_thread::sleep_for(pause_);
    if (beforeIntent_) beforeIntent_(intent);
    return real_.RecordIntent(intent);
  }
  ledger::Written RecordOutcome(const std::string& id, const ledger::Outcome& outcome) override {
    std::this_thread::sleep_for(pause_);
    if (refuseOutcomes_) return {"", {ledger::ErrorKind::Full, "disk full"}};
    return real_.RecordOutcome(id, outcome);
  }
  ledger::Answer<ledger::Entry> History(const ledger::HistoryFilter& f) override { return real_.History(f); }
  ledger::Answer<ledger::DeviceFirmware> FirmwareBelow(const std::string& v) override { return real_.FirmwareBelow(v); }
  ledger::Answer<ledger::Entry> UnconfirmedUids() override { return real_.UnconfirmedUids(); }
  ledger::State CurrentState() const override { return real_.CurrentState(); }
  bool Flush(std::chrono::milliseconds limit) override { return real_.Flush(limit); }
  std::string Describe() const override { return "slow " + real_.Describe(); }

 private:
  ledger::Ledger& real_;
  std::chrono::milliseconds pause_;
  std::function<void(const ledger::Intent&)> beforeIntent_;
  std::atomic<bool> refuseOutcomes_{false};
};

class RefusingLedger : public ledger::Ledger {
 public:
  ledger::Written RecordIntent(const ledger::Intent&) override { return {"", {ledger::ErrorKind::Full, "disk full"}}; }
  ledger::Written RecordOutcome(const std::string&, const ledger::Outcome&) override {
    return {"", {ledger::ErrorKind::Full, "disk full"}};
  }
  ledger::Answer<ledger::Entry> History(const ledger::HistoryFilter&) override { return {}; }
  ledger::Answer<ledger::DeviceFirmware> FirmwareBelow(const std::string&) override { return {}; }
  ledger::Answer<ledger::Entry> UnconfirmedUids() override { return {}; }
  ledger::State CurrentState() const override { return {}; }
  bool Flush(std::chrono::milliseconds) override { return true; }
  std::string Describe() const override { return "refusing"; }
};
