#pragma once
// The device list's columns and the texts a device record gives its row. Other
// operations read a device back from its row by these column numbers.
#include <cstdint>
#include <optional>
#include <string>

#include "discovery/device_record.h"

namespace device_column {
constexpr int kRowNumber = 0;
constexpr int kOnlineTime = 1;
constexpr int kMac = 2;  // the MAC key; identifies the row
constexpr int kSerial = 3;
constexpr int kSubnetMask = 4;
constexpr int kGateway = 5;
constexpr int kChannels = 6;
constexpr int kStatus = 7;
constexpr int kHttpPort = 8;
constexpr int kP2pType = 9;
constexpr int kP2pUid = 10;
constexpr int kIp = 11;
constexpr int kFirmware = 12;
constexpr int kDeviceType = 13;
constexpr int kCount = 14;
}  // namespace device_column

enum class ColumnAlign { Left, Centre, Right };
enum class TextSection { Ctrl, String };  // [CTRLSTRINGTABLE] or [STRINGTABLE]

struct ColumnSpec {
  TextSection section;
  int number;  // language key of the heading
  ColumnAlign align;
  int width;  // pixels; 0 hides the column until the user drags it open
};

// Columns 0 to 13 of the device list, in insertion order.
extern const ColumnSpec kDeviceListColumns[device_column::kCount];
// The Wi-Fi list: SSID and signal strength.
extern const ColumnSpec kWifiListColumns[2];

// What a device record shows in its row. Texts are already in wide characters.
struct DeviceRowTexts {
  std::uint32_t kind = 0;  // 1 or 17; another kind fills only the MAC and type columns
  std::wstring serialNumber, ipAddress, subnetMask, gateway, channelCount, firmwareVersion, p2pUid, uptime;
  std::optional<std::wstring> p2pTypeName;  // only for P2P type 0 or 1
  // Not None: `ipAddress` is shown with what it is, and no command goes to it.
  DeviceAddressProblem ipProblem = DeviceAddressProblem::None;
};

class LanguageTable;

// "127.0.0.1 (loopback: refused)": what a refused address is, and that nothing goes
// there, in the language of `texts` (English without them). `ip` as the device gave it.
std::wstring RefusedAddressText(const std::wstring& ip, DeviceAddressProblem problem, const LanguageTable* texts);
