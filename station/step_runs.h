#pragma once
// How the station carries out one step of one device: each step is an operation of the
// catalogue run by the operations layer, and what it reports is judged here in the
// station's terms (done, failed, gone, stopped, or waiting for the pool), with the
// station's words. A step that fails where the device may have gone asks discovery
// whether it still answers, by waiting for its answers, never by asking again and again.
#include <cstdint>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "discovery/device_discovery.h"
#include "operations/job_engine.h"
#include "station/labels.h"
#include "station/station.h"
#include "station/transfers.h"

namespace station {

struct StepResult {
  // Waits: the shared history could not decide it (the ledger's server is out of reach).
  enum class Kind { Ok, Failed, Gone, Cancelled, PoolDry, Waits } kind = Kind::Ok;
  std::string cause;
  bool final = false;  // a failure that trying again cannot mend

  static StepResult Ok() { return {}; }
  static StepResult Fail(std::string cause, bool final = false) { return {Kind::Failed, std::move(cause), final}; }
  static StepResult Gone(std::string cause) { return {Kind::Gone, std::move(cause), false}; }
  static StepResult Cancelled() { return {Kind::Cancelled, {}, false}; }
  static StepResult PoolDry() { return {Kind::PoolDry, {}, false}; }
  static StepResult Waits(std::string cause) { return {Kind::Waits, std::move(cause), false}; }
};

// What a step tells of its device while it runs.
struct StepNews {
  std::function<void(double seconds)> transferred;  // the package is there; the device reboots
  std::function<void(const std::string& uid, const std::string& png)> labelled;
  std::function<void(int job)> printed;
};

// A UID given in this visit: the label waits until the device reports it.
struct UidGiven {
  std::int64_t at = 0;    // the second it went out; 0: none in this run
  std::string uidBefore;  // what the device reported before
};

class StepRunner {
 public:
  StepRunner(const Options& options, const DeviceDiscovery& discovery, Transfers* transfers, LabelMaker& labels,
             std::function<void(const std::string&)> notice);

  StepResult Run(ops::Operation step, const ops::Device& device, const DeviceRecord& record,
                 const std::vector<ledger::Entry>& history, UidGiven* given, ops::JobContext& job,
                 const StepNews& news);

  // How long a device may take to answer discovery again before it counts as gone.
  std::chrono::milliseconds PresenceWait() const;

 private:
  ops::RunControl Control(ops::JobContext& job) const;
  // Why a step that rests on the shared history must wait now, or nullopt.
  std::optional<StepResult> SharedHistoryOut() const;
  // A UID check that could not tell: waits for the server, or fails.
  StepResult Undecided(const std::string& why) const;
  bool StillThere(const std::string& mac, std::int64_t since, ops::JobContext& job) const;
  StepResult NetworkFailure(const std::string& mac, std::int64_t since, const std::string& cause,
                            ops::JobContext& job) const;
  StepResult FromOutcome(const ops::Outcome& o, std::int64_t since, ops::JobContext& job) const;
  StepResult Upgrade(const ops::Device& device, ops::JobContext& job, const StepNews& news);
  StepResult Verify(const ops::Device& device, std::int64_t endedAt, ops::JobContext& job);
  StepResult GiveUid(const ops::Device& device, const std::vector<ledger::Entry>& history, ops::JobContext& job);
  std::optional<StepResult> TakeFromPool(const ops::Device& device, ops::Params* params);
  std::optional<StepResult> CurrentUid(const ops::Device& device, const DeviceRecord& record, const UidGiven& given,
                                       ops::JobContext& job, std::string* uid);
  StepResult Label(ops::Operation step, const ops::Device& device, const DeviceRecord& record, const UidGiven& given,
                   ops::JobContext& job, const StepNews& news);
  StepResult Print(const ops::Device& device, const std::string& uid, const StepNews& news);

  const Options& options_;
  const DeviceDiscovery& discovery_;
  Transfers* const transfers_;
  LabelMaker& labels_;
  const std::function<void(const std::string&)> notice_;

  std::mutex poolMutex_;  // one take from the pool at a time, and the two below
  bool poolDry_ = false;
  std::set<std::string> poolReported_;  // skipped pool files already told of
};

}  // namespace station
