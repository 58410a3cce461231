#pragma once
// The device list and the Wi-Fi list of the main window: their columns, how device
// table notifications change the rows, and how operations collect the selection.
#include <QElapsedTimer>
#include <QPersistentModelIndex>
#include <QPointer>
#include <QTimer>
#include <functional>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/language_table.h"
#include "devicelist/device_columns.h"
#include "devicelist/ui/line_color_list_ctrl.h"
#include "discovery/device_discovery.h"
#include "platform/prompt.h"

using DeviceRowLookup = std::function<std::optional<DeviceRowTexts>(const std::string& macKey)>;

// Grid lines, tick boxes tied to the selection, whole-row selection; the 14 columns
// with their headings from the language file.
void SetupDeviceList(CLineColorListCtrl& list, const LanguageTable& texts);
// Grid lines; SSID and signal strength.
void SetupWifiList(CLineColorListCtrl& list, const LanguageTable& texts);

// Where each MAC key's rows are, so that a notification costs the same however many
// rows the list has. Rows that others delete simply drop out (persistent indices).
class DeviceRowIndex {
 public:
  // The rows now showing `macKey`, ascending.
  std::vector<int> RowsOf(const CLineColorListCtrl& list, const std::string& macKey);
  void Add(const CLineColorListCtrl& list, int row, const std::string& macKey);
  void Forget(const std::string& macKey) { rows_.erase(macKey); }

 private:
  std::unordered_map<std::string, std::vector<QPersistentModelIndex>> rows_;
};

// Each notification would repaint the whole list (about 10 ms), and the worker waits
// for it; during a burst the list is repainted a few times a second instead.
class RepaintPacer {
 public:
  explicit RepaintPacer(int periodMs = 100);
  // After each change of `list`: the first change after a quiet period shows at
  // once, later ones with the next paced repaint.
  void Touched(QWidget& list);

 private:
  int periodMs_;
  QTimer resume_;
  QElapsedTimer last_;
  QPointer<QWidget> held_;
};

// The main window's handling of one table notification: 0, or -1 after the
// "程序异常" message when the record has gone before it could be shown. Without an
// index the rows are found by reading every row's MAC. A device address that is
// refused (DeviceRowTexts::ipProblem) shows with the text of `texts` that names it
// (in English when there is none), and holds no address for a command to go to.
int ApplyDeviceUpdate(CLineColorListCtrl& list, DeviceUpdate what, const std::string& macKey,
                      const DeviceRowLookup& find, Prompt& prompt, DeviceRowIndex* index = nullptr,
                      const LanguageTable* texts = nullptr);

// Fills `rows` with the selected row indices in ascending order and returns 0; with
// no row selected shows String 347 in an OK box and returns -44.
constexpr int kNoRowSelected = -44;
int CollectSelectedRows(const CLineColorListCtrl& list, std::vector<int>& rows, const LanguageTable& texts,
                        Prompt& prompt);
