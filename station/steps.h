#pragma once
// The station's steps and the rule that tells, from the ledger alone, which step a
// device still needs. The ledger is the station's memory: whatever a station (or the
// window) did to a device before, and how it ended, decides where it goes on.
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "ledger/ledger.h"

namespace station {

// In the order a device goes through them. Verify is the second half of an upgrade:
// its record is the upgrade's outcome, written once the device came back.
enum class Step { Upgrade, Verify, Uid, Clock, Encoding, Osd, Label, Done };

// "upgrade", "verify", "uid", "clock", "encoding", "osd", "label", "done".
const char* StepText(Step step);

// What the operator chose.
struct Choice {
  bool upgrade = false;
  std::string packageVersion;  // the package's version text, bytes as in the package
  std::string packageSha256;
  std::string onlyBelow;  // upgrade only devices whose firmware is older; empty: every device
  bool uid = false;
  bool clock = false;
  bool encoding = false;
  bool osd = false;
  bool label = false;
  bool print = false;  // the label goes to a printer, not only to files
};

// What discovery reports of the device now: texts as the device sent them.
struct Facts {
  std::string firmware;
  std::string p2pUid;  // UTF-8
};

// When an upgrade is not needed: the device runs the package's version already, or a
// version not older than onlyBelow. Empty when it is needed.
std::string UpgradeNotNeeded(const Choice& choice, const Facts& facts);

// The first step of the choice, not in `skip`, that the ledger does not show done;
// Done when there is none. `history` is the device's, newest first. A step is done:
//  - upgrade: the device reports the package's version (or needs none);
//  - uid: an ok UID record for this MAC, at any time: a device gets one UID, ever;
//  - clock, encoding, osd: an ok record since the device's newest ok upgrade with this
//    package (an upgrade may reset what was set before it);
//  - label: an ok label record for the UID the device reports now (a printed one when
//    printing).
Step NextStep(const Choice& choice, const Facts& facts, const std::vector<ledger::Entry>& history,
              const std::set<Step>& skip = {});

// The UID file this device was given without a device confirming it (the newest such
// attempt), to be sent again instead of taking another from the pool; nullopt when
// there is none or the device has an ok UID.
std::optional<ledger::Entry> UidToResend(const std::vector<ledger::Entry>& history);

// Among the label records of one UID (any device, newest first), the one that forbids
// printing it for `mac`: printed, or perhaps printed (no outcome), for another device.
std::optional<ledger::Entry> PrintedElsewhere(const std::vector<ledger::Entry>& labels, const std::string& mac);

// The label record of `mac` for its UID whose end nobody saw: printed or not, the print
// queue tells. nullopt when there is none.
std::optional<ledger::Entry> PrintUnsettled(const std::vector<ledger::Entry>& labels, const std::string& mac);

// A MAC key in a file name: "02:5b:20:00:00:03" -> "02-5b-20-00-00-03".
std::string LabelFileStem(const std::string& mac);

}  // namespace station
