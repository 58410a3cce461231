#pragma once
// The device list and the Wi-Fi list of the main window: their columns, how device
// table notifications change the rows, and how operations collect the selection.
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/language_table.h"
#include "devicelist/device_columns.h"
#include "devicelist/line_color_list_ctrl.h"
#include "discovery/device_discovery.h"
#include "platform/prompt.h"

using DeviceRowLookup = std::function<std::optional<DeviceRowTexts>(const std::string& macKey)>;

// Grid lines, tick boxes tied to the selection, whole-row selection; the 14 columns
// with their headings from the language file.
void SetupDeviceList(CLineColorListCtrl& list, const LanguageTable& texts);
// Grid lines; SSID and signal strength.
void SetupWifiList(CLineColorListCtrl& list, const LanguageTable& texts);

// The main window's handling of one table notification: 0, or -1 after the
// "程序异常" message when the record has gone before it could be shown.
int ApplyDeviceUpdate(CLineColorListCtrl& list, DeviceUpdate what, const std::string& macKey,
                      const DeviceRowLookup& find, Prompt& prompt);

// Fills `rows` with the selected row indices in ascending order and returns 0; with
// no row selected shows String 347 in an OK box and returns -44.
constexpr int kNoRowSelected = -44;
int CollectSelectedRows(const CLineColorListCtrl& list, std::vector<int>& rows,
                        const LanguageTable& texts, Prompt& prompt);
