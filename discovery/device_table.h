#pragma once
// The discovered devices, one record per MAC key, and the rules that keep the table
// true and bounded: a reply adds or refreshes its device, a device silent for the age
// limit is removed, and no more than the bound of devices are held. Every change is
// told to the owner after the table lock is released; a removed record stays until
// its Removed call has returned.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "discovery/device_record.h"
#include "discovery/discovery_config.h"

enum class DeviceUpdate : int { Added = 0, Removed = 1, Changed = 2 };

class DeviceTable {
 public:
  using Notify = std::function<void(DeviceUpdate what, const std::string& macKey)>;
  using Visitor = std::function<void(const std::string& macKey, const DeviceRecord&)>;
  // Every reply applied, changed or only repeated, with the record as it now stands.
  using Seen = std::function<void(const std::string& macKey, const DeviceRecord&)>;

  // Takes the age limit, the bound and the clock of `config`. `notify` hears of every
  // change; `stopped`, asked before each change, ends the work at once when true.
  DeviceTable(const DiscoveryConfig& config, Notify notify, std::function<bool()> stopped, Seen seen = {});

  // The changing side. Called by one thread at a time (discovery's update worker),
  // which also receives the notifications.
  // Adds or refreshes the device of a reply datagram; anything else is ignored.
  // `fromLoopback`: it came from this PC (DeviceRecord::fromLoopback).
  void Apply(const std::uint8_t* data, std::size_t length, bool fromLoopback = false);
  // Removes the records last seen the age limit or longer ago, in key order.
  void Age();

  // Any thread.
  std::optional<DeviceRecord> Find(const std::string& macKey) const;
  // Holds the table lock during the visit: `visit` must not call back into the table.
  void ForEach(const Visitor& visit) const;
  void Clear();

 private:
  std::int64_t Now() const;

  const std::int64_t ageLimitSeconds_;
  const std::size_t maxDevices_;
  const std::function<std::int64_t()> clock_;
  const Notify notify_;
  const std::function<bool()> stopped_;
  const Seen seen_;

  mutable std::mutex mutex_;  // guards the two below; never held while notifying
  std::map<std::string, DeviceRecord> records_;
  bool fullReported_ = false;  // once, until devices age out
};
