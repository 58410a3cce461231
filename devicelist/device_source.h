#pragma once
// What the main window needs of the device table: its notifications, its start and
// stop, and a device's row texts by MAC key. The program uses the discovery
// service; tests can feed the window from a table of their own.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "devicelist/device_columns.h"
#include "discovery/device_discovery.h"

class DeviceSource {
 public:
  virtual ~DeviceSource() = default;
  virtual void SetOwner(DeviceUpdateSink* owner) = 0;
  virtual int Start() = 0;
  // Returns once no worker calls the owner any more; the owner must first release a
  // worker that waits on it.
  virtual void Stop() = 0;
  virtual std::optional<DeviceRowTexts> FindRow(const std::string& macKey) const = 0;
  // The addresses probed by unicast besides the broadcast, from now on.
  virtual void SetUnicastTargets(std::vector<AddressSpan> spans) = 0;
  // The discovery service behind the source, for windows that read the table
  // directly; null for a source without one.
  virtual DeviceDiscovery* Discovery() { return nullptr; }
};

// The discovery service with its real sockets and the given settings.
std::unique_ptr<DeviceSource> MakeDiscoverySource(DiscoveryConfig config = {});

// A record's row texts, read with the PC's code page.
DeviceRowTexts RowTextsFromRecord(const DeviceRecord& record);
