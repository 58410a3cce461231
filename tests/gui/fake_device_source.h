/*
 * Stands in for a live device source with an in-memory table that tests change by hand. Put and
 * Erase alter the table without telling the owner; a test reports the change separately, and
 * FindRow then answers from the current rows. One mutex guards the rows and the unicast targets.
 * Stop waits for the notifying workers.
 */
#pragma once
// A device table for window tests: rows come from a map the test fills, and
// notifications are sent from a worker thread, as the discovery threads send them.
#include <atomic>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "devicelist/device_source.h"

class FakeDeviceSource : public DeviceSource {
 public:
  ~FakeDeviceSource() override { Stop(); }

  void SetOwner(DeviceUpdateSink* owner) override { owner_ = owner; }
  int Start() override {
    started = true;
    return 0;
  }
  void Stop() override {
    stopped = true;
    // Destroying a joinable std::thread ends the process, so each worker is joined before the
    // vector lets go of it.
    for (std::thread& t : workers_)
      if (t.joinable()) t.join();
    // Leaves nothing to join when the destructor calls Stop again.
    workers_.clear();
  }
  std::optional<DeviceRowTexts> FindRow(const std::string& key) const override {
    std::lock_guard<std::mutex> l(m_);
    const auto it = rows_.find(key);
    if (it == rows_.end()) return std::nullopt;
    return it->second;
  }

  void SetUnicastTargets(std::vector<AddressSpan> spans) override {
    std::lock_guard<std::mutex> l(m_);
    unicast_ = std::move(spans);
  }
  std::vector<AddressSpan> UnicastTargets() const {
    std::lock_guard<std::mutex> l(m_);
    return unicast_;
  }

  void Put(const std::string& key, DeviceRowTexts t) {
    std::lock_guard<std::mutex> l(m_);
    rows_[key] = std::move(t);
  }
  void Erase(const std::string& key) {
    std::lock_guard<std::mutex> l(m_);
    rows_.erase(key);
  }

  // Sends one notification from a new worker; `done` turns true when the owner returned.
  void NotifyFromWorker(DeviceUpdate what, const std::string& key, std::atomic<bool>& done) {
    // SetOwner must come first, as owner_ is used unchecked. The key is copied, but done is held
    // by reference and must outlive the worker. m_ is not held here, so the callback may call
    // FindRow.
    workers_.emplace_back([this, what, key, &done] {
      owner_->OnDeviceUpdate(what, key);
      done = true;
    });
  }
  DeviceUpdateSink* Owner() const { return owner_; }

  bool started = false;
  bool stopped = false;

 private:
  mutable std::mutex m_;
  std::map<std::string, DeviceRowTexts> rows_;
  std::vector<AddressSpan> unicast_;
  DeviceUpdateSink* owner_ = nullptr;
  std::vector<std::thread> workers_;
};

inline DeviceRowTexts Row(std::uint32_t kind, const std::wstring& ip, const wchar_t* p2pName,
                          const std::wstring& uid = L"UID-0000000001") {
  DeviceRowTexts t;
  t.kind = kind;
  t.serialNumber = L"SN-" + ip;
  t.ipAddress = ip;
  t.subnetMask = L"255.255.255.0";
  t.gateway = L"10.0.0.254";
  t.channelCount = L"1";
  t.firmwareVersion = L"V1.2.3";
  t.p2pUid = uid;
  t.uptime = L"01:02:05";
  // A null name leaves p2pTypeName as default-constructed.
  if (p2pName) t.p2pTypeName = p2pName;
  return t;
}
