#pragma once
// The station's policy: which of the chosen operations a device still needs, told from
// what it reports and from the ledger alone. The ledger is the station's memory:
// whatever a station (or the window) did to a device before, and how it ended, decides
// where it goes on. The steps are operations of the catalogue (operations/catalogue.h),
// named by their ledger words.
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "ledger/ledger.h"

namespace station {

// The step's word: the catalogue's ledger word ("upgrade", "verify", "uid",
// "time-sync", "encoding", "osd", "label", "print").
const char* StepText(ops::Operation step);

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
  bool print = false;  // the label goes to a printer too
};

// What discovery reports of the device now: texts as the device sent them.
struct Facts {
  std::string firmware;
  std::uint32_t kind = 17;  // of its reply, which bounds how much of a version it shows
  std::string p2pUid;       // UTF-8
};

// When an upgrade is not needed: the device runs the package's version already, or a
// version not older than onlyBelow. Empty when it is needed.
std::string UpgradeNotNeeded(const Choice& choice, const Facts& facts);

// The first step of the choice, not in `skip`, that the ledger does not show done;
// nullopt when there is none. `history` is the device's, newest first. A step is done:
//  - upgrade: the device reports the package's version (or needs none);
//  - uid: an ok UID record for this MAC, at any time: a device gets one UID, ever;
//  - time-sync, encoding, osd: an ok record since the device's newest ok upgrade or
//    verification with this package (an upgrade may reset what was set before it);
//  - label, print: an ok record for the UID the device reports now.
std::optional<ops::Operation> NextStep(const Choice& choice, const Facts& facts,
                                       const std::vector<ledger::Entry>& history,
                                       const std::set<ops::Operation>& skip = {});

// Whether deciding `step` rests on the shared history (what other benches did): every
// step but the upgrade, whose need the device itself reports. While a shared ledger's
// server cannot be reached, such a step is not decided from this PC's records alone.
bool RestsOnSharedHistory(ops::Operation step);

// The step a record is charged to: a verification is its upgrade's.
ops::Operation StepOf(ops::Operation recorded);

// The last step of the choice: a device done with it is done.
ops::Operation LastStep(const Choice& choice);

struct Failures {
  unsigned count = 0;
  std::string cause;  // the newest one's
};
// The failures of `step` on record in `history` (newest first) since its newest ok,
// among the records from `fromMs` to before `beforeMs`: how often it failed in earlier
// runs. Cancelled ones are not failures.
Failures FailuresOnRecord(const std::vector<ledger::Entry>& history, ops::Operation step, std::int64_t fromMs,
                          std::int64_t beforeMs);

// "failed 1 time: cause", "failed 3 times: cause".
std::string FailedTimes(unsigned count, const std::string& cause);

// A MAC key in a file name: "02:5b:20:00:00:03" -> "02-5b-20-00-00-03".
std::string LabelFileStem(const std::string& mac);

}  // namespace station
