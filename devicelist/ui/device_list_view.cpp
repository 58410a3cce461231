#include "devicelist/ui/device_list_view.h"

#include <algorithm>

#include "core/text_ids.h"
#include "platform/codepage.h"
#include "platform/visible_text.h"

namespace {

QString Q(const std::wstring& s) { return QString::fromStdWString(s); }

// Character by character: Qt's conversions drop a leading U+FEFF, and a UID that
// begins with one must reach the clipboard and the QR code as it came.
QString Held(const std::wstring& s) {
  QString out;
  out.reserve(static_cast<qsizetype>(s.size()));
  for (const wchar_t w : s) {
    const auto c = static_cast<char32_t>(w);
    if (QChar::requiresSurrogates(c)) {
      out.append(QChar(QChar::highSurrogate(c)));
      out.append(QChar(QChar::lowSurrogate(c)));
    } else {
      out.append(QChar(static_cast<char16_t>(c)));
    }
  }
  return out;
}

// A device's text: shown with its hidden characters spelled out, held as it came.
void SetDeviceText(CLineColorListCtrl& list, int row, int column, const std::wstring& text) {
  list.SetItemText(row, column, Q(VisibleText(text)), Held(text));
}

QString Heading(const ColumnSpec& c, const LanguageTable& texts) {
  return Q(c.section == TextSection::Ctrl ? texts.CtrlText(c.number) : texts.String(c.number));
}

// The record's own columns, as an addition and a change write them.
void WriteRecordColumns(CLineColorListCtrl& list, int row, const DeviceRowTexts& t, const LanguageTable* texts) {
  using namespace device_column;
  SetDeviceText(list, row, kSerial, t.serialNumber);
  if (t.ipProblem == DeviceAddressProblem::None) SetDeviceText(list, row, kIp, t.ipAddress);
  else list.SetItemText(row, kIp, Q(RefusedAddressText(t.ipAddress, t.ipProblem, texts)), QString());
  SetDeviceText(list, row, kSubnetMask, t.subnetMask);
  SetDeviceText(list, row, kGateway, t.gateway);
  list.SetItemText(row, kChannels, Q(t.channelCount));
  SetDeviceText(list, row, kFirmware, t.firmwareVersion);
  SetDeviceText(list, row, kP2pUid, t.p2pUid);
  if (t.p2pTypeName) list.SetItemText(row, kP2pType, Q(*t.p2pTypeName));
  list.SetItemText(row, kOnlineTime, Q(t.uptime));
}

const wchar_t kProgramFault[] = L"程序异常";

// Comparing shown text works because the MAC is written with the plain SetItemText, never in
// spelled-out form. Rows come out ascending, as removal needs.
std::vector<int> ScanRowsOf(const CLineColorListCtrl& list, const QString& mac) {
  std::vector<int> rows;
  for (int row = 0; row < list.GetItemCount(); ++row)
    if (list.GetItemText(row, device_column::kMac) == mac) rows.push_back(row);
  return rows;
}

}  // namespace

std::vector<int> DeviceRowIndex::RowsOf(const CLineColorListCtrl& list, const std::string& macKey) {
  std::vector<int> rows;
  const auto it = rows_.find(macKey);
  if (it == rows_.end()) return rows;
  const QString mac = QString::fromStdString(macKey);
  auto& kept = it->second;
  // A row deleted or rewritten by someone else no longer counts.
  kept.erase(std::remove_if(kept.begin(), kept.end(),
                            [&](const QPersistentModelIndex& i) {
                              return !i.isValid() || i.model() != list.model() ||
                                     list.GetItemText(i.row(), device_column::kMac) != mac;
                            }),
             kept.end());
  for (const QPersistentModelIndex& i : kept) rows.push_back(i.row());
  // Must come after the last use of `kept`, which refers into the entry erased here.
  if (kept.empty()) rows_.erase(it);
  // Indices are kept in the order they were added, which need not be row order.
  std::sort(rows.begin(), rows.end());
  return rows;
}

// The row's MAC cell must show `macKey` by the next RowsOf call, or that call drops the entry.
void DeviceRowIndex::Add(const CLineColorListCtrl& list, int row, const std::string& macKey) {
  rows_[macKey].emplace_back(list.model()->index(row, device_column::kMac));
}

RepaintPacer::RepaintPacer(int periodMs) : periodMs_(periodMs) {
  resume_.setSingleShot(true);
  QObject::connect(&resume_, &QTimer::timeout, [this] {
    if (held_) {
      held_->setUpdatesEnabled(true);
      held_->repaint();  // now, before the next notification can hold it again
    }
    held_ = nullptr;
  });
}

// With a period of 100 ms and changes at 0, 30 and 60 ms, the first paints normally, the second
// stops updates and starts the timer, and the third finds it running. At 130 ms the list repaints;
// a change at 140 ms, 80 ms after the last one, holds it again.
void RepaintPacer::Touched(QWidget& list) {
  const bool burst = last_.isValid() && last_.elapsed() < periodMs_;
  // Restarted on every change, held or not, so that quiet is measured from the latest change.
  last_.start();
  if (!burst || resume_.isActive()) return;
  held_ = &list;
  list.setUpdatesEnabled(false);
  resume_.start(periodMs_);
}

void SetupDeviceList(CLineColorListCtrl& list, const LanguageTable& texts) {
  list.setShowGrid(true);
  list.setSelectionBehavior(QAbstractItemView::SelectRows);
  list.SetAutoCheckSelect(true);
  for (int c = 0; c < device_column::kCount; ++c)
    list.InsertColumn(c, Heading(kDeviceListColumns[c], texts), kDeviceListColumns[c].align,
                      kDeviceListColumns[c].width);
}

void SetupWifiList(CLineColorListCtrl& list, const LanguageTable& texts) {
  list.setShowGrid(true);
  for (int c = 0; c < 2; ++c)
    list.InsertColumn(c, Heading(kWifiListColumns[c], texts), kWifiListColumns[c].align, kWifiListColumns[c].width);
}

int ApplyDeviceUpdate(CLineColorListCtrl& list, DeviceUpdate what, const std::string& macKey,
                      const DeviceRowLookup& find, Prompt& prompt, DeviceRowIndex* index, const LanguageTable* texts) {
  using namespace device_column;
  const QString mac = QString::fromUtf8(macKey.data(), static_cast<qsizetype>(macKey.size()));
  auto rowsOf = [&] { return index ? index->RowsOf(list, macKey) : ScanRowsOf(list, mac); };
  switch (what) {
    case DeviceUpdate::Added: {
      const std::optional<DeviceRowTexts> t = find(macKey);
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
        WriteRecordColumns(list, row, *t, texts);
        if (t->kind == 1) list.SetItemText(row, kP2pType, QStringLiteral("none"));
        list.SetItemText(row, kStatus, QStringLiteral("Unknow"));
        list.SetItemText(row, kHttpPort, QStringLiteral("80"));
      }
      if (index) index->Add(list, row, macKey);
      return 0;
    }
    case DeviceUpdate::Removed: {
      const std::vector<int> rows = rowsOf();
      // Backwards, so that a deletion never moves a row still to be deleted.
      for (auto row = rows.rbegin(); row != rows.rend(); ++row) list.DeleteItem(*row);
      if (index) index->Forget(macKey);
      return 0;
    }
    case DeviceUpdate::Changed: {
      if (!find(macKey)) {
        prompt.Warn(kProgramFault);
        return -1;
      }
      for (int row : rowsOf()) {
        const std::optional<DeviceRowTexts> t = find(macKey);
        if (!t) continue;
        list.SetItemText(row, kDeviceType, QStringLiteral("IPC"));
        list.SetItemText(row, kMac, mac);
        WriteRecordColumns(list, row, *t, texts);
      }
      return 0;
    }
  }
  return 0;
}

int CollectSelectedRows(const CLineColorListCtrl& list, std::vector<int>& rows, const LanguageTable& texts,
                        Prompt& prompt) {
  // Cleared first, so the caller gets an empty list along with kNoRowSelected.
  rows.clear();
  const std::vector<int> selected = list.SelectedRows();
  if (selected.empty()) {
    prompt.Warn(texts.String(text_ids::kSelectDevice));
    return kNoRowSelected;
  }
  for (int row : selected)
    if (row >= 0 && row < list.GetItemCount()) rows.push_back(row);
  return 0;
}
