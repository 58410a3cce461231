#pragma once
// A device's label and its printing as operations of their own, on record like every
// change: the label (its UID's QR code as files) and the print of that label, which
// goes to a queue once per UID, ever. The ledger tells whether a UID was printed; for
// a print whose end nobody saw (the program stopped while printing) the queue does.
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "ledger/ledger.h"
#include "operations/device_operations.h"

namespace ops {

struct LabelFiles {
  std::string png;
  std::string bmp;
  std::string error;  // why they could not be made; nothing half-written is left
  bool ok() const { return error.empty(); }
};

// Makes the files of `uid` for `mac`; nullopt when it was stopped first. The caller
// decides where (the station: on the thread that lives as long as the process).
using MakeLabelFiles = std::function<std::optional<LabelFiles>(const std::string& mac, const std::string& uid)>;

// The label of `uid` (as the device reports it) for `device`: intent, files, outcome.
// `final` in the result: a failure that trying again cannot mend (a UID too long).
struct LabelResult {
  Outcome outcome;
  bool stopped = false;  // the maker was stopped: nothing made
  bool final = false;
};
LabelResult MakeLabel(const Device& device, const std::string& uid, const MakeLabelFiles& make, ledger::Ledger* ledger,
                      std::size_t maxUidBytes);

// The label's print on `queue`: refused (final) when the ledger shows the UID printed,
// or perhaps printed, for another device; a print of this device's whose end nobody saw
// is settled by the queue (found: done; not found: printed now). The check and the
// print are one step for all devices of the process.
LabelResult PrintLabel(const Device& device, const std::string& uid, const std::string& png, const std::string& queue,
                       ledger::Ledger& ledger);

// The print job's title, by which the queue is asked about it.
std::string PrintTitle(const std::string& uid, const std::string& mac);

// Among the label and print records of one UID (any device, newest first), the print
// that forbids printing it for `mac`: printed, or perhaps printed (no outcome), for
// another device.
std::optional<ledger::Entry> PrintedElsewhere(const std::vector<ledger::Entry>& records, const std::string& mac);
// This device's print of its UID whose end nobody saw; nullopt when there is none.
std::optional<ledger::Entry> PrintUnsettled(const std::vector<ledger::Entry>& records, const std::string& mac);

}  // namespace ops
