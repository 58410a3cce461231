#pragma once
// The device table and its workers: ProbeThread probes every cycle through every
// LAN interface and reads the answers as they arrive; ListenThread takes datagrams that
// arrive on port 5556. Both only move datagrams into a bounded inbox; one more worker
// turns them into table changes and notifications, so a slow owner never leaves
// replies waiting in a kernel queue. The pieces: ProbeLinks (probe_links.h), the
// DatagramInbox (datagram_inbox.h) and the DeviceTable (device_table.h); this class
// owns them and the threads.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "discovery/datagram_inbox.h"
#include "discovery/device_record.h"
#include "discovery/device_table.h"
#include "discovery/discovery_config.h"

// The window message value the notifications stand for (WM_USER + 300).
constexpr int WM_DEVICE_UPDATE = 0x400 + 300;

// Receives table changes. Called on a worker thread; the worker waits until the call
// returns. No table lock is held during the call, so the receiver may call FindDevice;
// a record being removed is still found until its Removed call returns.
class DeviceUpdateSink {
 public:
  virtual ~DeviceUpdateSink() = default;
  virtual void OnDeviceUpdate(DeviceUpdate what, const std::string& macKey) = 0;
};

class DeviceDiscovery {
 public:
  explicit DeviceDiscovery(DiscoveryConfig config = {});
  ~DeviceDiscovery();  // stops and joins the workers, then empties the table
  DeviceDiscovery(const DeviceDiscovery&) = delete;
  DeviceDiscovery& operator=(const DeviceDiscovery&) = delete;

  void SetOwner(DeviceUpdateSink* owner);
  int Start();  // 0; does nothing while running
  // Workers end promptly (the blocked listener is woken); returns once neither touches
  // the table or the owner any more. Never call it from inside OnDeviceUpdate; an owner
  // whose OnDeviceUpdate waits on another thread must release that wait first.
  void Stop();

  // A copy of the record under `macKey`, if any.
  std::optional<DeviceRecord> FindDevice(const std::string& macKey) const;
  // One consistent state of the table, ascending key order. The table lock is held
  // for the whole visit, so `visit` must not call back into discovery (FindDevice,
  // ForEachDevice, Stop): the lock is not recursive and the call would never return.
  // The workers wait meanwhile: copy what is needed and return.
  void ForEachDevice(const std::function<void(const std::string& macKey, const DeviceRecord&)>& visit) const;
  // Replaces the addresses probed by unicast (DiscoveryConfig::unicastTargets), from
  // any thread, running or not; a running sweep starts again with the new ones at once.
  void SetUnicastTargets(std::vector<AddressSpan> spans);
  // Probes that left this PC since the start: none means nothing was searched at all
  // (no network, no route), which is not the same as a LAN without devices.
  std::uint64_t ProbesSent() const;
  // Sweeps of the unicast targets that have sent their last probe since the start.
  std::uint64_t UnicastSweepsDone() const;

  // Heard on the update worker after the owner, for every reply (new, changed or only
  // repeated) and every removal: whoever keeps its own view of devices learns when to
  // look again. It must return at once and not call back into discovery.
  void SetReplyHook(std::function<void(const std::string& macKey)> hook);

  // Waiting for a device without asking again and again: the first record, already in
  // the table or from a reply while waiting, that `accept` takes (it sees each reply's
  // key and record, on the update worker, and must be quick: compare, never block);
  // nullopt at `deadline` or once `*cancel` is set and WakeWaiters was called.
  using Accept = std::function<bool(const std::string& macKey, const DeviceRecord& record)>;
  std::optional<DeviceRecord> AwaitDevice(const Accept& accept, std::chrono::steady_clock::time_point deadline,
                                          const std::atomic<bool>* cancel = nullptr) const;
  // Every waiter looks at its cancel flag again.
  void WakeWaiters() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};
