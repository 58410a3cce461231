#include "devicelist/device_columns.h"

#include "core/language_table.h"
#include "core/text_ids.h"
#include "platform/codepage.h"
#include "platform/visible_text.h"

namespace {
// The reference names the array's length, so a heading array of any other size does not compile.
constexpr const int (&kHead)[13] = text_ids::kDeviceListHeadings;  // columns 0, 2 to 13
}  // namespace

// The order must match the device_column constants. Column 1 takes its heading from the other text
// section, so later columns use the heading one index lower: column 11, the IP address, uses
// kHead[10]. A missing entry would still compile and leave a zeroed last column.
const ColumnSpec kDeviceListColumns[device_column::kCount] = {
    {TextSection::Ctrl, kHead[0], ColumnAlign::Centre, 58},                         // row number
    {TextSection::String, text_ids::kOnlineTimeHeading, ColumnAlign::Centre, 100},  // online time
    {TextSection::Ctrl, kHead[1], ColumnAlign::Centre, 140},                        // MAC key
    {TextSection::Ctrl, kHead[2], ColumnAlign::Left, 0},                            // serial number
    {TextSection::Ctrl, kHead[3], ColumnAlign::Right, 0},                           // subnet mask
    {TextSection::Ctrl, kHead[4], ColumnAlign::Right, 0},                           // gateway
    {TextSection::Ctrl, kHead[5], ColumnAlign::Right, 0},                           // channels
    {TextSection::Ctrl, kHead[6], ColumnAlign::Right, 0},                           // status
    {TextSection::Ctrl, kHead[7], ColumnAlign::Right, 0},                           // HTTP port
    {TextSection::Ctrl, kHead[8], ColumnAlign::Left, 0},                            // P2P type
    {TextSection::Ctrl, kHead[9], ColumnAlign::Left, 180},                          // P2P UID
    {TextSection::Ctrl, kHead[10], ColumnAlign::Right, 140},                        // IP address
    {TextSection::Ctrl, kHead[11], ColumnAlign::Right, 140},                        // firmware version
    {TextSection::Ctrl, kHead[12], ColumnAlign::Left, 0},                           // device type
};

// SetupWifiList loops over exactly two entries, so its bound must change together with this array.
const ColumnSpec kWifiListColumns[2] = {
    {TextSection::String, text_ids::kWifiHeadings[0], ColumnAlign::Centre, 138},
    {TextSection::String, text_ids::kWifiHeadings[1], ColumnAlign::Centre, 60},
};

std::wstring RefusedAddressText(const std::wstring& ip, DeviceAddressProblem problem, const LanguageTable* texts) {
  const std::wstring shown = VisibleText(ip);
  const std::wstring english = shown + L" (" + FromCodePage(DeviceAddressProblemWords(problem)) + L": refused)";
  if (!texts) return english;
  int number = text_ids::kRefusedAddresses[4];
  switch (problem) {
    case DeviceAddressProblem::Loopback: number = text_ids::kRefusedAddresses[0]; break;
    case DeviceAddressProblem::Unspecified: number = text_ids::kRefusedAddresses[1]; break;
    case DeviceAddressProblem::Multicast: number = text_ids::kRefusedAddresses[2]; break;
    case DeviceAddressProblem::Broadcast: number = text_ids::kRefusedAddresses[3]; break;
    case DeviceAddressProblem::Reserved:
    case DeviceAddressProblem::Malformed:
    case DeviceAddressProblem::None: break;
  }
  std::wstring text = texts->String(number);
  // Rows are filled without a language file too: the address must show.
  if (text.empty()) return english;
  if (const std::size_t at = text.find(L"%s"); at != std::wstring::npos) text.replace(at, 2, shown);
  return text;
}
