#pragma once
// What the ledger tells the station beyond the next step: its own earlier runs when it
// starts (the devices that failed, or went away failing, and when devices were done),
// and for each device it takes up, whether its history may decide anything (a shared
// ledger's server out of reach leaves only this PC's records).
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "ledger/ledger.h"
#include "station/station.h"

namespace station {

// Why a device waits while the shared history cannot be read.
std::string WaitsForServer(const std::string& problem);

// The totals' words about the ledger: why decisions wait or changes are refused; empty
// while it records as it should.
std::string LedgerProblem(const ledger::State& state, bool localDecisions);

struct Recalled {
  std::vector<DeviceView> devices;  // failed (or gone failing) when this station last served them
  std::vector<std::pair<std::string, std::int64_t>> done;  // MAC, when done (ms since 1970)
  std::string error;                                       // the ledger could not be read
};
// This station's records of the last hours: the devices whose last step it served failed
// (shown as failed once tried `retries` times and more, else as gone), and the devices
// it finished in the last minutes.
Recalled Recall(ledger::Ledger& ledger, const Options& options, std::int64_t nowMs);

struct DeviceMemory {
  std::vector<ledger::Entry> history;  // newest first
  bool sharedUnknown = false;          // this PC's records alone, and those may not decide
  ledger::Error error;
};
DeviceMemory ReadDeviceMemory(ledger::Ledger& ledger, const std::string& mac, bool localDecisions);

}  // namespace station
