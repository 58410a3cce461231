#include "discovery/device_table.h"

#include <cstring>
#include <ctime>
#include <vector>

#include "discovery/reply_codec.h"
#include "platform/diagnostics.h"

DeviceTable::DeviceTable(const DiscoveryConfig& config, Notify notify, std::function<bool()> stopped, Seen seen)
    : ageLimitSeconds_(config.ageLimitSeconds),
      maxDevices_(config.maxDevices),
      clock_(config.clock),
      notify_(std::move(notify)),
      stopped_(std::move(stopped)),
      seen_(std::move(seen)) {}

std::int64_t DeviceTable::Now() const { return clock_ ? clock_() : static_cast<std::int64_t>(std::time(nullptr)); }

void DeviceTable::Apply(const std::uint8_t* data, std::size_t length, bool fromLoopback) {
  DeviceRecord fresh;
  if (!DecodeReply(data, length, Now(), fresh)) return;
  fresh.fromLoopback = fromLoopback;
  const std::string key = ReplyMacKey(data, length);
  if (stopped_()) return;
  bool added = false;
  bool changed = false;
  DeviceRecord now;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = records_.find(key);
    if (it == records_.end()) {
      if (records_.size() >= maxDevices_) {
        if (!fullReported_) {
          fullReported_ = true;
          Diag(DiagLevel::Warning, "device table full at %d devices; new devices are ignored until some age out\n",
               static_cast<int>(maxDevices_));
        }
        return;
      }
      records_.emplace(key, fresh);
      added = true;
      if (seen_) now = fresh;
    } else {
      DeviceRecord& stored = it->second;
      // Whether its address may be sent to changes what the list shows too.
      changed = ComparedFieldsDiffer(stored, fresh) || stored.fromLoopback != fresh.fromLoopback;
      stored.kind = fresh.kind;
      stored.fromLoopback = fresh.fromLoopback;
      std::memcpy(stored.image, fresh.image, sizeof stored.image);
      stored.lastSeen = fresh.lastSeen;
      if (seen_) now = stored;
    }
  }
  if (added) notify_(DeviceUpdate::Added, key);
  else if (changed) notify_(DeviceUpdate::Changed, key);
  if (seen_) seen_(key, now);
}

void DeviceTable::Age() {
  const std::int64_t now = Now();
  std::vector<std::string> expired;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // With a limit of 20, a record last seen at 100 expires at 120 but not at 119.
    for (const auto& [key, record] : records_)
      if (now - record.lastSeen >= ageLimitSeconds_) expired.push_back(key);
  }
  for (const std::string& key : expired) {
    // Stopping here leaves the remaining expired records in the table, unannounced.
    if (stopped_()) return;
    notify_(DeviceUpdate::Removed, key);  // the record is still in the table here
    std::lock_guard<std::mutex> lock(mutex_);
    records_.erase(key);
    if (records_.size() < maxDevices_) fullReported_ = false;
  }
}

std::optional<DeviceRecord> DeviceTable::Find(const std::string& macKey) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = records_.find(macKey);
  if (it == records_.end()) return std::nullopt;
  // Returns a copy, which stays valid after the lock is released and the record is erased.
  return it->second;
}

void DeviceTable::ForEach(const Visitor& visit) const {
  std::lock_guard<std::mutex> lock(mutex_);
  for (const auto& [key, record] : records_) visit(key, record);
}

void DeviceTable::Clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  records_.clear();
}
