#include "station/memory.h"

#include <map>

#include "station/steps.h"

namespace station {
namespace {

constexpr std::int64_t kRecallMs = 12LL * 3600 * 1000;
constexpr std::int64_t kDoneWindowMs = 5LL * 60 * 1000;

bool Chosen(const Choice& choice, ops::Operation step) {
  using O = ops::Operation;
  switch (step) {
    case O::Upgrade: return choice.upgrade;
    case O::SetUid: return choice.uid;
    case O::SyncTime: return choice.clock;
    case O::Encode: return choice.encoding;
    case O::Osd: return choice.osd;
    case O::Label: return choice.label;
    case O::Print: return choice.print;
    default: return false;
  }
}

bool Failed(const ledger::Entry& e) {
  return e.outcome.result == ledger::Result::Failed || e.outcome.result == ledger::Result::Refused;
}

}  // namespace

std::string WaitsForServer(const std::string& problem) {
  return "the ledger's server cannot be reached" + (problem.empty() ? std::string() : " (" + problem + ")") +
         "; UIDs, labels and \"done before\" wait for it";
}

std::string LedgerProblem(const ledger::State& state, bool localDecisions) {
  switch (state.mode) {
    case ledger::State::Mode::Unavailable: return "the ledger takes no records: " + state.problem;
    case ledger::State::Mode::LocalOnly:
      return (localDecisions ? "the ledger's server cannot be reached (" + state.problem +
                                   "): deciding from this PC's records alone (--decide-without-server)"
                             : WaitsForServer(state.problem)) +
             "; " + std::to_string(state.waiting) + " records wait";
    default: return "";
  }
}

Recalled Recall(ledger::Ledger& ledger, const Options& options, std::int64_t nowMs) {
  Recalled recalled;
  ledger::HistoryFilter recent;
  recent.sinceMs = nowMs - kRecallMs;
  const ledger::Answer<ledger::Entry> answer = ledger.History(recent);
  if (answer.error) {
    recalled.error = answer.error.message;
    return recalled;
  }
  std::map<std::string, std::vector<ledger::Entry>> byMac;
  for (const ledger::Entry& e : answer.rows) byMac[e.intent.mac].push_back(e);
  const std::string station = ledger.Station();
  const ops::Operation last = LastStep(options.choice);
  for (const auto& [mac, history] : byMac) {
    const ledger::Entry& newest = history.front();
    if (newest.station != station || mac.empty()) continue;
    const ops::Operation step = StepOf(newest.intent.operation);
    if (newest.intent.operation == last && newest.outcome.result == ledger::Result::Ok &&
        newest.timeMs >= nowMs - kDoneWindowMs)
      recalled.done.emplace_back(mac, newest.timeMs);
    if (options.retryFailed || !Failed(newest) || !Chosen(options.choice, step)) continue;
    const Failures failures = FailuresOnRecord(history, step, 0, nowMs);
    DeviceView view;
    view.mac = mac;
    view.ip = newest.intent.address;
    view.firmware = newest.intent.firmwareBefore;
    view.step = step;
    view.state = failures.count > options.retries ? State::Failed : State::Gone;
    view.cause = FailedTimes(failures.count, failures.cause) + " (an earlier run's)";
    recalled.devices.push_back(view);
  }
  return recalled;
}

DeviceMemory ReadDeviceMemory(ledger::Ledger& ledger, const std::string& mac, bool localDecisions) {
  ledger::HistoryFilter filter;
  filter.mac = mac;
  ledger::Answer<ledger::Entry> answer = ledger.History(filter);
  DeviceMemory memory;
  memory.error = answer.error;
  memory.history = std::move(answer.rows);
  memory.sharedUnknown = answer.source == ledger::Source::SpoolOnly && !localDecisions;
  return memory;
}

}  // namespace station
