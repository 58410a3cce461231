#include "core/text_ids.h"

#include <algorithm>
#include <initializer_list>

#include "operations/catalogue.h"

namespace text_ids {
namespace {

// Takes arrays by reference, so their lengths survive and std::begin and std::end work on them. A
// bare int does not fit, which is why lone constants arrive wrapped in an array.
template <typename... Lists>
std::vector<int> Gather(const Lists&... lists) {
  std::vector<int> all;
  (all.insert(all.end(), std::begin(lists), std::end(lists)), ...);
  std::sort(all.begin(), all.end());
  // std::unique drops only neighbouring equals, so the sort has to come first: 1056, 1057, 1056,
  // 1057 becomes 1056, 1056, 1057, 1057 and then 1056, 1057.
  all.erase(std::unique(all.begin(), all.end()), all.end());
  return all;
}

}  // namespace

// Encoding and OSD controls both hold 1057 and 1056; each comes out once.
std::vector<int> AllCtrlTextNumbers() {
  // Captions and the shared position label are single ints in the header, so they join the arrays
  // through this one.
  const int singles[] = {kPreviewCaption, kUpgradeCaption, kEncodingCaption, kOsdCaption, kOsdPositionLabel};
  return Gather(kMainWindowControls, kDeviceListHeadings, kContextMenuCommands, kPreviewControls, kUpgradeControls,
                kEncodingControls, kOsdNameLabels, kOsdGroupBoxKeys, kOsdControls, singles);
}

std::vector<int> AllStringNumbers() {
  const int probes[] = {kAddByAddressMenu,    kProbeListMenu,      kExportAllMenu,     kExportSelectedMenu,
                        kAddByAddressCaption, kAddByAddressNote,   kProbeListCaption,  kProbeListNote,
                        kProbeLinePrefix,     kAddByAddressNotOne, kProbeListNotSaved, kProbeListNotUsed,
                        kExportNotWritten};
  const int hostile[] = {kNotARegularFile, kSdFigureUnreadable, kProbeLoopback};
  const int logins[] = {kPreviewLoginNeeded, kPreviewLoginRefused, kPreviewUser,       kPreviewPassword,
                        kPreviewRemember,    kPreviewLogIn,        kPreviewRedirected, kPreviewUdpOnly};
  const int singles[] = {kOnlineTimeHeading,
                         kSelectDevice,
                         kUpgradeNoPackage,
                         kChannel,
                         kFullFrameRate,
                         kUidNotMoved,
                         kUidTargetChanged,
                         kUidPoolUnreadable,
                         kUidChanged,
                         kUidSkippedFiles,
                         kUidMoreSkipped,
                         kOsdTimeFormatNote,
                         kQrNotSaved,
                         kQrUidTooLong,
                         kEncodingTarget,
                         kBitrateRefused,
                         kOsdNameLimit,
                         kOsdNameRefused,
                         kPreviewConnecting,
                         kPreviewRefused,
                         kPreviewNoAnswer,
                         kPreviewNoPicture,
                         kPreviewUnusable,
                         kUpgradeCompleted,
                         kUpgradeFailed,
                         kUpgradeCancelled,
                         kUpgradeNoConnection,
                         kUpgradeRefusedStart,
                         kUpgradeRefusedData,
                         kUpgradeRefusedEnd,
                         kUpgradeTimedOut,
                         kUpgradePackageUnreadable,
                         kUpgradePackageChanged,
                         kUpgradeInvalidReply,
                         kUpgradeConnectionLost,
                         kUpgradeCloseWhileRunning,
                         kUpgradePackageReadError,
                         kUpgradePackageNotRegular,
                         kUpgradePackageTooLarge,
                         kLedgerNotRecorded,
                         kLedgerCannotOpen,
                         kLedgerLocalOnly,
                         kLedgerOff,
                         kLedgerRefusing,
                         kLedgerOutcomeNotRecorded,
                         kHistoryMenu,
                         kHistoryCaption,
                         kHistoryUnreadable,
                         kHistorySpoolOnly,
                         kCliUidSerial,
                         kCliUidQuestion,
                         kCliNoSerial};
  // The window's names of the catalogue's operations.
  std::vector<int> operations;
  for (std::size_t i = 0; i < ops::kOperationCount; ++i)
    if (ops::Catalogue()[i].windowText) operations.push_back(ops::Catalogue()[i].windowText);
  return Gather(kWifiHeadings, kUpgradeHeadings, kStreamTypes, kMainResolutions, kSubResolutions, kQualities,
                kOsdPositions, kTimeFormats, kUidSkipReasons, kHistoryHeadings, operations, kHistoryResults,
                kProbeProblems, kRefusedAddresses, probes, hostile, logins, singles, kLedgerAuthorityTexts);
}

}  // namespace text_ids
