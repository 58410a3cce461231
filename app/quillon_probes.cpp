// The main window's reach beyond the broadcast (addresses probed by unicast) and its
// export of the list.
#include <QAbstractItemView>
#include <cstring>

#include "app/probe_dialogs.h"
#include "app/quillon_dlg.h"
#include "core/csv.h"
#include "core/text_ids.h"
#include "devicelist/device_columns.h"
#include "platform/codepage.h"
#include "platform/files.h"

namespace {

// The words are copied out of strerror's buffer at once, so a later strerror call cannot change
// what was returned.
std::wstring SystemWords(int error) { return FromCodePage(std::strerror(error)); }

std::wstring WriteProblemWords(const LanguageTable& texts, int error) {
  return error == kNotARegularFile ? texts.String(text_ids::kNotARegularFile) : SystemWords(error);
}

}  // namespace

void CQuillonDlg::SetProbeListFile(std::string path) {
  probeListPath_ = std::move(path);
  // Emptied before the read, so a file that cannot be read or parsed leaves no addresses of an
  // earlier list in use.
  savedProbes_ = ProbeList();
  probeText_.clear();
  std::string text;
  ProbeListError e = ReadProbeFile(probeListPath_, text);
  if (e.problem == ProbeListProblem::Unreadable && e.error == ENOENT) e = {};  // none saved yet
  ProbeList list;
  if (!e) e = list.AddText(text);
  probeText_ = QString::fromUtf8(text.data(), static_cast<int>(text.size()));
  if (e) {
    // Kept for the dialog, so the user can put it right there; not probed.
    prompt_.Warn(FillTexts(texts_.String(text_ids::kProbeListNotUsed),
                           {FromCodePage(probeListPath_), ProbeProblemText(texts_, e)}));
  } else {
    savedProbes_ = std::move(list);
  }
  // Runs after a failure too, so the addresses in addedProbes_ go on being probed without the
  // file's.
  ApplyProbeTargets();
}

ProbeList CQuillonDlg::ProbedAddresses() const {
  ProbeList all = savedProbes_;
  // The result of Add is not looked at here: OnAddByAddress and OnProbeList try this same union,
  // in the same order, and refuse the input before storing it when the union fails.
  all.Add(addedProbes_);
  return all;
}

void CQuillonDlg::ApplyProbeTargets() { devices_->SetUnicastTargets(ProbedAddresses().Spans()); }

void CQuillonDlg::OnAddByAddress() {
  CAddAddressDlg dlg(texts_, this);
  if (dlg.exec() != QDialog::Accepted) return;
  // A copy, so addedProbes_ stays as it was unless the address passes both on its own and together
  // with the saved list.
  ProbeList more = addedProbes_;
  ProbeListError e = more.Add(dlg.Address());
  if (!e) {
    ProbeList all = savedProbes_;
    e = all.Add(more);
    // The merge judges the whole combined list, so the message is made to name the address just
    // typed.
    if (e) e.text = dlg.Address();
  }
  if (e) {
    prompt_.Warn(ProbeProblemText(texts_, e));
    return;
  }
  addedProbes_ = std::move(more);
  // Must come before the loop below, because ShowAwaitedDevice passes over rows whose address is
  // not in this set.
  awaitedAddresses_.insert(dlg.Address());
  ApplyProbeTargets();
  // Listed already (it answered the broadcast): shown at once.
  const QString ip = QString::fromStdString(dlg.Address());
  for (int r = 0; r < deviceList_->GetItemCount(); ++r)
    if (deviceList_->GetItemText(r, device_column::kIp) == ip)
      ShowAwaitedDevice(deviceList_->GetItemText(r, device_column::kMac).toStdString());
}

void CQuillonDlg::ShowAwaitedDevice(const std::string& macKey) {
  for (int row : deviceRows_.RowsOf(*deviceList_, macKey)) {
    const std::string ip = deviceList_->GetItemText(row, device_column::kIp).toStdString();
    // Erasing is also the test: 0 means nobody waits for this address and the row is skipped. An
    // added address thus scrolls the list once, and later calls for the device leave the
    // operator's scroll position alone until the address is added again.
    if (awaitedAddresses_.erase(ip) == 0) continue;
    deviceList_->scrollTo(deviceList_->model()->index(row, 0), QAbstractItemView::EnsureVisible);
  }
}

void CQuillonDlg::OnProbeList() {
  CProbeListDlg dlg(texts_, probeText_, this);
  if (dlg.exec() != QDialog::Accepted) return;
  ProbeList all = dlg.List();
  if (ProbeListError e = all.Add(addedProbes_)) {
    prompt_.Warn(ProbeProblemText(texts_, e));
    return;
  }
  probeText_ = dlg.Text();
  savedProbes_ = dlg.List();
  ApplyProbeTargets();
  if (probeListPath_.empty()) return;
  const QByteArray bytes = probeText_.toUtf8();
  const int error = WriteFileAtomically(probeListPath_, std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
  if (error != 0)
    prompt_.Warn(FillTexts(texts_.String(text_ids::kProbeListNotSaved),
                           {FromCodePage(probeListPath_), WriteProblemWords(texts_, error)}));
}

void CQuillonDlg::OnExportAll() {
  std::vector<int> rows;
  for (int r = 0; r < deviceList_->GetItemCount(); ++r) rows.push_back(r);
  ExportRows(rows);
}

void CQuillonDlg::OnExportSelected() {
  std::vector<int> rows;
  if (CollectSelectedRows(rows) != 0) return;
  ExportRows(rows);
}

void CQuillonDlg::ExportRows(const std::vector<int>& rows) {
  // Read before the dialog opens: rows may come and go while it is shown.
  std::vector<DeviceCsvRow> csv;
  for (int r : rows) {
    auto cell = [&](int column) { return deviceList_->GetItemText(r, column).toUtf8().toStdString(); };
    DeviceCsvRow row{cell(device_column::kMac),    cell(device_column::kIp),         cell(device_column::kFirmware),
                     cell(device_column::kP2pUid), cell(device_column::kOnlineTime), ""};
    if (const auto found = devices_->FindRow(row.mac)) row.kind = std::to_string(found->kind);
    csv.push_back(std::move(row));
  }
  std::wstring path = L"devices.csv";
  if (!prompt_.SaveFile(L"CSV(*.csv)|*.csv||", L"csv", path)) return;
  const std::string text = DeviceListCsv(csv);
  const int error = WriteFileAtomically(ToUtf8(path), std::vector<std::uint8_t>(text.begin(), text.end()));
  if (error != 0)
    prompt_.Warn(FillTexts(texts_.String(text_ids::kExportNotWritten), {path, WriteProblemWords(texts_, error)}));
}
