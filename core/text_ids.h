#pragma once
// Every number the program looks up in the language file, in one place: the
// windows take their numbers from here, and a test checks that each shipped
// language file holds all of them.
#include <vector>

namespace text_ids {

// [CTRLSTRINGTABLE]

// Main window controls, in the order their texts are applied.
inline constexpr int kMainWindowControls[] = {1016, 1017, 1018, 1020, 1033, 1035, 1048, 1022, 1029, 1402, 1038, 1410};
// Device list headings of columns 0 and 2 to 13 (column 1 is a String).
inline constexpr int kDeviceListHeadings[] = {239, 103, 332, 105, 106, 114, 119, 268, 271, 272, 104, 116, 102};
// Context menu commands, set by command before the menu shows.
inline constexpr int kContextMenuCommands[] = {32776, 32777, 32778, 32779, 32780, 32781};
// Live preview: caption, then the two labels.
inline constexpr int kPreviewCaption = 367;
inline constexpr int kPreviewControls[] = {1305, 1306};
// Upgrade window: caption and buttons.
inline constexpr int kUpgradeCaption = 135;
inline constexpr int kUpgradeControls[] = {1023, 1026, 1025, 1408, 1409};
// Encoding dialog: caption and controls.
inline constexpr int kEncodingCaption = 369;
inline constexpr int kEncodingControls[] = {1116, 1117, 1040, 1034, 1111, 1036, 1041, 1043,
                                            1046, 1050, 1112, 1062, 1118, 1057, 1056};
// OSD dialog: caption; labels 1063-1068 under their own numbers; the six position
// labels all under 1140; group boxes 1151-1156 under 1150-1155; then the rest.
inline constexpr int kOsdCaption = 368;
inline constexpr int kOsdNameLabels[] = {1063, 1064, 1065, 1066, 1067, 1068};
inline constexpr int kOsdPositionLabel = 1140;
inline constexpr int kOsdGroupBoxKeys[] = {1150, 1151, 1152, 1153, 1154, 1155};
inline constexpr int kOsdControls[] = {1210, 1207, 1208, 1209, 1057, 1056};

// [STRINGTABLE]

inline constexpr int kOnlineTimeHeading = 344;      // device list column 1
inline constexpr int kWifiHeadings[] = {345, 346};  // SSID, signal strength
inline constexpr int kSelectDevice = 347;           // "no row selected"
inline constexpr int kUpgradeHeadings[] = {348, 349, 350, 351};
inline constexpr int kUpgradeNoPackage = 352;
inline constexpr int kChannel = 211;               // "%s%02d" with the channel number
inline constexpr int kStreamTypes[] = {212, 213};  // main, sub
inline constexpr int kMainResolutions[] = {240, 251, 241, 325, 327};
inline constexpr int kSubResolutions[] = {252, 253, 254, 293, 294};
inline constexpr int kFullFrameRate = 288;
inline constexpr int kQualities[] = {242, 243, 244, 245, 247, 246};
inline constexpr int kOsdPositions[] = {255, 256, 258, 259, 257, 260};
inline constexpr int kTimeFormats[] = {261, 262, 263, 264, 265, 266};
// UID pool files that are not given out; "%s" is the file name.
inline constexpr int kUidNotMoved = 5002;        // could not be moved to the used pile
inline constexpr int kUidTargetChanged = 5004;   // the confirmed device went or moved
inline constexpr int kUidPoolUnreadable = 5005;  // "Encrypts" cannot be listed (no "%s")
inline constexpr int kUidChanged = 5006;         // replaced or altered while confirming
// Entries passed over: "%s" is the list, one "name: reason" a line; the reasons in the
// order of UidSkipReason; and the count of those not listed.
inline constexpr int kUidSkippedFiles = 5007;
inline constexpr int kUidSkipReasons[] = {5008, 5009, 5010, 5011, 5013, 5014};
inline constexpr int kUidMoreSkipped = 5012;
// OSD dialog: the time format list's note that the devices are sent no format.
inline constexpr int kOsdTimeFormatNote = 5200;
// Live preview: what the picture area says while it shows no live picture. "%d":
// the seconds since the last new picture.
inline constexpr int kPreviewConnecting = 5300;
inline constexpr int kPreviewRefused = 5301;
inline constexpr int kPreviewNoAnswer = 5302;
inline constexpr int kPreviewNoPicture = 5303;
inline constexpr int kPreviewUnusable = 5304;
// The preview's login for a camera that asks for one: what the picture area says, the
// fields' labels, the keeping of it and the button; a camera that redirects, and one
// that sends only over UDP.
inline constexpr int kPreviewLoginNeeded = 6000;
inline constexpr int kPreviewLoginRefused = 6001;
inline constexpr int kPreviewUser = 6002;
inline constexpr int kPreviewPassword = 6003;
inline constexpr int kPreviewRemember = 6004;
inline constexpr int kPreviewLogIn = 6005;
inline constexpr int kPreviewRedirected = 6006;
inline constexpr int kPreviewUdpOnly = 6007;
// The ledger: changes kept from the devices because they could not be put on record
// ("%s": why); the ledger could not be opened at start ("%s": why); the window's title
// note while only the local spool records ("%s": records waiting) or nothing does.
inline constexpr int kLedgerNotRecorded = 5500;
inline constexpr int kLedgerCannotOpen = 5501;
inline constexpr int kLedgerLocalOnly = 5502;
inline constexpr int kLedgerOff = 5503;
// The title's note when no ledger could be opened and changes are refused; a change
// made whose end could not be put on record ("%s": why).
inline constexpr int kLedgerRefusing = 5514;
inline constexpr int kLedgerOutcomeNotRecorded = 5515;
// A device's history: the context menu entry, the window's caption ("%s": the MAC key),
// its column headings, the words of operations and results in the order of the
// ledger's enums, and what shows when the ledger cannot be read ("%s": why).
inline constexpr int kHistoryMenu = 5504;
inline constexpr int kHistoryCaption = 5505;
inline constexpr int kHistoryHeadings[] = {5506, 5507, 5508, 5509, 5510, 5511, 5512};
// The operations' names are the catalogue's (operations/catalogue.h): 5520 to 5527 and
// 6400 to 6402.
inline constexpr int kHistoryResults[] = {5530, 5531, 5532, 5533, 5534};
inline constexpr int kHistoryUnreadable = 5513;
// Above the rows when a server ledger answered from this station's spool.
inline constexpr int kHistorySpoolOnly = 5516;
// Devices beyond the broadcast: the context menu's window entries, the two dialogs
// (caption and note each), the problems of a probe target in the order of
// ProbeListProblem from Malformed on ("%s": the target, or the file then its reason),
// a problem on a line of a list ("%d": its number, "%s": the problem), and what could
// not be saved, used or written ("%s": the path, then the reason).
inline constexpr int kAddByAddressMenu = 5700;
inline constexpr int kProbeListMenu = 5701;
inline constexpr int kExportAllMenu = 5702;
inline constexpr int kExportSelectedMenu = 5703;
inline constexpr int kAddByAddressCaption = 5704;
inline constexpr int kAddByAddressNote = 5705;
inline constexpr int kProbeListCaption = 5706;
inline constexpr int kProbeListNote = 5707;
inline constexpr int kProbeLinePrefix = 5709;
inline constexpr int kProbeProblems[] = {5710, 5711, 5712, 5713, 5714, 5715, 5716, 5717};
inline constexpr int kAddByAddressNotOne = 5718;
inline constexpr int kProbeListNotSaved = 5719;
inline constexpr int kProbeListNotUsed = 5720;
inline constexpr int kExportNotWritten = 5721;
// The QR code's BMP file could not be written; "%s" is the path, the reason follows.
inline constexpr int kQrNotSaved = 5400;
// A UID too long for its QR code: "%s" its length in bytes, then the limit.
inline constexpr int kQrUidTooLong = 5800;
// Encoding dialog: the device it configures, "%s" its MAC key, then its address.
inline constexpr int kEncodingTarget = 5801;
// Encoding dialog: a bitrate field that holds no bitrate.
inline constexpr int kBitrateRefused = 5802;
// OSD dialog: the name fields' tool tip ("%s" the limit), and what it says when a text
// was refused ("%s" the limit, then the refused text's length).
inline constexpr int kOsdNameLimit = 5803;
inline constexpr int kOsdNameRefused = 5804;
// Upgrade window: how a row's transfer ended, why it failed, and the question when the
// program closes during transfers.
inline constexpr int kUpgradeCompleted = 5100;
inline constexpr int kUpgradeFailed = 5101;
inline constexpr int kUpgradeCancelled = 5102;
inline constexpr int kUpgradeNoConnection = 5103;
inline constexpr int kUpgradeRefusedStart = 5104;
inline constexpr int kUpgradeRefusedData = 5105;  // "%u": the refused request's first byte
inline constexpr int kUpgradeRefusedEnd = 5106;
inline constexpr int kUpgradeTimedOut = 5107;
inline constexpr int kUpgradePackageUnreadable = 5108;
inline constexpr int kUpgradePackageChanged = 5109;
inline constexpr int kUpgradeInvalidReply = 5110;
inline constexpr int kUpgradeConnectionLost = 5111;
inline constexpr int kUpgradeCloseWhileRunning = 5112;
inline constexpr int kUpgradePackageReadError = 5113;  // "%s": the system's words
inline constexpr int kUpgradePackageNotRegular = 5114;
inline constexpr int kUpgradePackageTooLarge = 5115;

// The factory view (sorbeckctl serve): every text of its page, from the first number to
// the last; the page also shows the history window's words of operations and results.
inline constexpr int kFactoryViewFirst = 6200;
inline constexpr int kFactoryViewLast = 6274;
// What a refused request is told: no access token, or not addressed to loopback.
inline constexpr int kFactoryViewNeedsToken = 6262;
inline constexpr int kFactoryViewWrongHost = 6263;
// A file that was not written because a device, a FIFO or a folder stands at its path
// (the reason after the path of kProbeListNotSaved, kExportNotWritten, kQrNotSaved).
inline constexpr int kNotARegularFile = 6100;
// The SD-card text for a figure the device wrote that is no capacity ("-5", "lots").
inline constexpr int kSdFigureUnreadable = 6101;
// A probe target on 127.0.0.0/8 ("%s": the target), after kProbeProblems.
inline constexpr int kProbeLoopback = 6102;
// The IP column of a device whose own address no command may go to ("%s": the
// address): loopback (claimed from elsewhere), unspecified, multicast, broadcast,
// reserved.
inline constexpr int kRefusedAddresses[] = {6103, 6104, 6105, 6106, 6107};

// sorbeckctl set-uid's question, in two lines ("%s": the serial), and what stands for a
// serial when the file's name gives none.
inline constexpr int kCliUidSerial = 6410;
inline constexpr int kCliUidQuestion = 6411;
inline constexpr int kCliNoSerial = 6412;

// The ledger as the authority: the title's addition while a server's shared history
// cannot be read (UIDs wait for it); an older ledger merged into the PC's ("%s": what
// was merged); a UID file set aside because its UID went to another device ("%s": the
// file); a UID not given because the ledger could not tell ("%s": why); a device that
// reports a UID the ledger has for another device ("%s": what the ledger says).
inline constexpr int kLedgerUidsWait = 6500;
inline constexpr int kLedgerMerged = 6501;
inline constexpr int kUidSetAside = 6502;
inline constexpr int kUidNotChecked = 6503;
inline constexpr int kUidReportedElsewhere = 6504;
inline constexpr int kLedgerAuthorityTexts[] = {kLedgerUidsWait, kLedgerMerged, kUidSetAside, kUidNotChecked,
                                                kUidReportedElsewhere};

// All numbers of each section, without repeats.
std::vector<int> AllCtrlTextNumbers();
std::vector<int> AllStringNumbers();

}  // namespace text_ids
