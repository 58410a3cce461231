/*
 * Builds the columns of both lists and keeps the device rows in step with table notifications.
 * Rows are found by the text in their MAC column, not by a stored index, and the record's texts
 * are fetched through the caller's lookup when a notification is handled. The selection is handed
 * to operations as row indices, which a later removal can shift.
 */
#include "devicelist/device_list_view.h"

#include "app/text_ids.h"
#include "platform/codepage.h"

namespace {

QString Q(const std::wstring& s) { return QString::fromStdWString(s); }

QString Heading(const ColumnSpec& c, const LanguageTable& texts) {
  return Q(c.section == TextSection::Ctrl ? texts.CtrlText(c.number) : texts.String(c.number));
}

// The record's own columns, as an addition and a change write them.
void WriteRecordColumns(CLineColorListCtrl& list, int row, const DeviceRowTexts& t) {
  using namespace device_column;
  list.SetItemText(row, kSerial, Q(t.serialNumber));
  list.SetItemText(row, kIp, Q(t.ipAddress));
  list.SetItemText(row, kSubnetMask, Q(t.subnetMask));
  list.SetItemText(row, kGateway, Q(t.gateway));
  list.SetItemText(row, kChannels, Q(t.channelCount));
  list.SetItemText(row, kFirmware, Q(t.firmwareVersion));
  list.SetItemText(row, kP2pUid, Q(t.p2pUid));
  // Without a type name the cell keeps what it held, so a change does not blank an earlier text.
  if (t.p2pTypeName) list.SetItemText(row, kP2pType, Q(*t.p2pTypeName));
  list.SetItemText(row, kOnlineTime, Q(t.uptime));
}

const wchar_t kProgramFault[] = L"程序异常";

}  // namespace

void SetupDeviceList(CLineColorListCtrl& list, const LanguageTable& texts) {
  list.setShowGrid(true);
  list.setSelectionBehavior(QAbstractItemView::SelectRows);
  list.SetAutoCheckSelect(true);
  // Columns are inserted in ascending order, so that each table index becomes the column number
  // used for reading cells back.
  for (int c = 0; c < device_column::kCount; ++c)
    list.InsertColumn(c, Heading(kDeviceListColumns[c], texts), kDeviceListColumns[c].align,
                      kDeviceListColumns[c].width);
}

void SetupWifiList(CLineColorListCtrl& list, const LanguageTable& texts) {
  list.setShowGrid(true);
  for (int c = 0; c < 2; ++c)
    list.InsertColumn(c, Heading(kWifiListColumns[c], texts), kWifiListColumns[c].align,
                      kWifiListColumns[c].width);
}

int ApplyDeviceUpdate(CLineColorListCtrl& list, DeviceUpdate what, const std::string& macKey,
                      const DeviceRowLookup& find, Prompt& prompt) {
  using namespace device_column;
  const QString mac = QString::fromUtf8(macKey.data(), static_cast<qsizetype>(macKey.size()));
  switch (what) {
    case DeviceUpdate::Added: {
      const std::optional<DeviceRowTexts> t = find(macKey);
      // Checked before a row is appended, so a record that has already gone leaves no half-filled
      // row behind.
      if (!t) {
        prompt.Warn(kProgramFault);
        return -1;
      }
      // The row number is the row count at the time of the addition and is never
      // renumbered, so numbers can repeat after removals.
      const int row = list.AppendItem(QString::number(list.GetItemCount()));
      list.SetItemText(row, kDeviceType, QStringLiteral("IPC"));
      list.SetItemText(row, kMac, mac);
      if (t->kind == 1 || t->kind == 17) {
        WriteRecordColumns(list, row, *t);
        // Must follow WriteRecordColumns, which may have put a type name in this cell; for kind 1
        // the addition ends with "none".
        if (t->kind == 1) list.SetItemText(row, kP2pType, QStringLiteral("none"));
        // Status and port get fixed texts on addition only; a later change leaves both cells
        // alone.
        list.SetItemText(row, kStatus, QStringLiteral("Unknow"));
        list.SetItemText(row, kHttpPort, QStringLiteral("80"));
      }
      return 0;
    }
    case DeviceUpdate::Removed: {
      const std::string key = macKey;
      // Backwards, so that a deletion never skips the row after it.
      for (int row = list.GetItemCount() - 1; row >= 0; --row)
        if (list.GetItemText(row, kMac).toUtf8().toStdString() == key) list.DeleteItem(row);
      // Every row with the key has been deleted. Finding none is no error.
      return 0;
    }
    case DeviceUpdate::Changed: {
      // Asked before the search, so a missing record gives the warning even when no row shows the
      // device.
      if (!find(macKey)) {
        prompt.Warn(kProgramFault);
        return -1;
      }
      for (int row = 0; row < list.GetItemCount(); ++row) {
        if (list.GetItemText(row, kMac).toUtf8().toStdString() != macKey) continue;
        // Looked up afresh for each matching row. If the record disappears after the first check,
        // the row keeps its old texts and the result is still 0.
        const std::optional<DeviceRowTexts> t = find(macKey);
        if (!t) continue;
        list.SetItemText(row, kDeviceType, QStringLiteral("IPC"));
        list.SetItemText(row, kMac, mac);
        WriteRecordColumns(list, row, *t);
      }
      return 0;
    }
  }
  return 0;
}

int CollectSelectedRows(const CLineColorListCtrl& list, std::vector<int>& rows,
                        const LanguageTable& texts, Prompt& prompt) {
  // Cleared first, so the caller's earlier rows do not survive when nothing is selected.
  rows.clear();
  const std::vector<int> selected = list.SelectedRows();
  if (selected.empty()) {
    prompt.Warn(texts.String(text_ids::kSelectDevice));
    return kNoRowSelected;
  }
  // Keeps the order SelectedRows gives and drops indices outside the list, so every row passed on
  // exists at this moment.
  for (int row : selected)
    if (row >= 0 && row < list.GetItemCount()) rows.push_back(row);
  return 0;
}
