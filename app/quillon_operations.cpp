// The main window's operations on devices. Each runs on the window thread and
// takes its devices from the list rows.
#include "app/quillon_dlg.h"

void CQuillonDlg::OnReboot() {}

void CQuillonDlg::OnSimpleRestore() {}

void CQuillonDlg::OnSyncTime() {}

void CQuillonDlg::OnRefreshWifi() {}

void CQuillonDlg::OnSpeakerTest() {}

void CQuillonDlg::OnDeviceListClick(int /*row*/) {}

void CQuillonDlg::OnDeviceListDoubleClick(int /*row*/) {}

void CQuillonDlg::SetUidFromPool() {}

void CQuillonDlg::OnShowUpgrade() {}

void CQuillonDlg::OnEncodingConfig() {}

void CQuillonDlg::OnOsdConfig() {}

void CQuillonDlg::OnContextMenu(const QPoint& /*globalPos*/) {}

void CQuillonDlg::OnLivePreview() {}

void CQuillonDlg::OnShowUidQrCode() {}

void CQuillonDlg::OnCopyUid() {}

void CQuillonDlg::OnCopyMac() {}
