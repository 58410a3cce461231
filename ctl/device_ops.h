#pragma once
// sorbeckctl's device commands: one operation on every target through a job engine of
// --jobs workers, with each outcome worded for the report.
#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "command/command_client.h"
#include "ctl/report.h"
#include "ctl/targets.h"
#include "devicelist/uid_pool.h"
#include "operations/device_operations.h"

// Asks the operator whether to give this pool file (its serial text is its name up to
// the last ".") to the device; true for yes. Called with the pool lock held, one
// question at a time.
using UidQuestion = std::function<bool(const ResolvedTarget& target, const UidPoolFile& file)>;

struct CommandRequest {
  ops::Operation command = ops::Operation::Reboot;
  unsigned ptzIndex = 0;
  StreamEncodeParams encode;
  OsdParams osd;
  std::string poolFolder;  // set-uid: the folder holding Encrypts and UsedEncrypts
  UidQuestion ask;         // set-uid: none with --yes
  // set-uid, after a yes: whether the device is still at the target's address. A
  // question can stand open for minutes while devices on the bench are swapped.
  std::function<bool(const ResolvedTarget&)> stillThere;
  ledger::Ledger* ledger = nullptr;  // where changes are put on record
  ExchangeSettings exchange;         // the run's time-outs
  // set-uid: decided from this PC's records while the ledger's server cannot be reached.
  bool localDecisions = false;
};

// The command on every target, at most `jobs` at once; the outcomes in the order of the
// targets. Once `*interrupted` is set, exchanges under way end at once and nothing
// more is sent. A progress line on standard error with `progress`.
std::vector<DeviceOutcome> RunOnTargets(const CommandRequest& request, const std::vector<ResolvedTarget>& targets,
                                        unsigned jobs, bool progress, const std::atomic<bool>* interrupted);
