#include "devicelist/device_source.h"

#include "platform/codepage.h"

DeviceRowTexts RowTextsFromRecord(const DeviceRecord& r) {
  DeviceRowTexts t;
  t.kind = r.kind;
  t.serialNumber = FromCodePage(r.SerialNumber());
  t.ipAddress = FromCodePage(r.IpAddress());
  t.subnetMask = FromCodePage(r.SubnetMask());
  t.gateway = FromCodePage(r.Gateway());
  t.channelCount = std::to_wstring(r.ChannelCount());
  t.firmwareVersion = FromCodePage(r.FirmwareVersion());
  t.p2pUid = FromCodePage(r.P2pUid());
  t.uptime = FromCodePage(FormatUptime(r.UptimeSeconds()));
  if (const wchar_t* name = P2pTypeName(r.P2pType())) t.p2pTypeName = name;
  // A text that is no address at all is shown as it is; commands refuse it anyway.
  if (const DeviceAddressProblem p = r.AddressProblem(); p != DeviceAddressProblem::Malformed) t.ipProblem = p;
  return t;
}

namespace {

class DiscoverySource : public DeviceSource {
 public:
  explicit DiscoverySource(DiscoveryConfig config) : discovery_(std::move(config)) {}
  void SetOwner(DeviceUpdateSink* owner) override { discovery_.SetOwner(owner); }
  int Start() override { return discovery_.Start(); }
  void Stop() override { discovery_.Stop(); }
  std::optional<DeviceRowTexts> FindRow(const std::string& macKey) const override {
    const std::optional<DeviceRecord> r = discovery_.FindDevice(macKey);
    if (!r) return std::nullopt;
    return RowTextsFromRecord(*r);
  }
  void SetUnicastTargets(std::vector<AddressSpan> spans) override { discovery_.SetUnicastTargets(std::move(spans)); }
  // Points into this object, so the pointer must not be used after the source is destroyed.
  DeviceDiscovery* Discovery() override { return &discovery_; }

 private:
  DeviceDiscovery discovery_;
};

}  // namespace

std::unique_ptr<DeviceSource> MakeDiscoverySource(DiscoveryConfig config) {
  return std::make_unique<DiscoverySource>(std::move(config));
}
