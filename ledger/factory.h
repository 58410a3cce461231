#pragma once
// The factory view's questions (sorbeckctl serve): what the stations of a line did per
// hour, why devices failed, what must not happen twice, who still runs old firmware and
// whether each station is alive. Read-only: an SQLite ledger is opened for reading, a
// server through a connection whose transactions are all read-only, and no spool is
// made. Each answer is one statement or a few, over indexes (ledger/records.cpp), the
// same SQL on both stores. Every method may be called from several threads at once.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "ledger/ledger.h"

namespace ledger {

// [fromMs, toMs): a day as the reader's clock and time zone draw it.
struct Range {
  std::int64_t fromMs = 0;
  std::int64_t toMs = 0;
};

// Devices a station ended in one hour of the range (or, with hour -1, in the whole
// range): each device once, by the station's last verdict on it in that time.
struct HourCount {
  std::string station;
  int hour = -1;  // hours from the range's start
  std::int64_t done = 0, failed = 0, gone = 0;
};

// One device's newest failure with a cause.
struct FailedDevice {
  std::string mac;
  std::string address;
  std::string station;
  Operation operation = Operation::Reboot;
  Result result = Result::Failed;
  std::int64_t timeMs = 0;
  std::string intentId;
};

struct CauseGroup {
  std::string cause;
  std::int64_t failures = 0;          // failed or refused outcomes with this cause
  std::vector<FailedDevice> devices;  // each device once, newest first
};

enum class AlertKind {
  TwoUids,          // one device confirmed two different UID files
  UidOnTwoDevices,  // one UID file confirmed on two devices, or one UID reported by two
  LabelTwice,       // one UID's label printed more than once
};
// "two-uids", "uid-on-two-devices", "label-twice".
const char* AlertKindText(AlertKind kind);

struct Alert {
  AlertKind kind = AlertKind::TwoUids;
  std::string subject;              // TwoUids: the MAC; otherwise the UID file or UID
  std::vector<std::string> others;  // TwoUids: the UID files; otherwise the MACs, one per label
  bool reported = false;            // UidOnTwoDevices: as the devices reported it, not as given
  std::int64_t timeMs = 0;          // the newest record behind it
};

// A device's newest firmware as any record saw it: a station's sighting, the version a
// device gave when a change to it began, or verified after an upgrade.
struct SeenDevice {
  std::string mac;
  std::string address;
  std::string firmware;
  std::string station;
  std::int64_t timeMs = 0;
};

struct StationStatus {
  std::string station;
  std::int64_t timeMs = 0;  // of its newest heartbeat
  Heartbeat heartbeat;
};

class FactoryView {
 public:
  // `where` as for Open: an SQLite file (which must exist) or a postgresql:// URI. A
  // server that cannot be reached now is not an error here: each answer says so.
  static std::unique_ptr<FactoryView> Open(const std::string& where, Error* error);
  virtual ~FactoryView() = default;

  virtual Answer<HourCount> Throughput(const Range& range) = 0;
  // Intents begun in the range whose outcome failed or was refused, by cause, the
  // cause with most devices first.
  virtual Answer<CauseGroup> FailureCauses(const Range& range) = 0;
  virtual Answer<Alert> Alerts() = 0;
  // Every device whose newest firmware is older than `version` (CompareVersions).
  virtual Answer<SeenDevice> FirmwareBelow(const std::string& version) = 0;
  // Each station that ever sent a heartbeat, with its newest, by name.
  virtual Answer<StationStatus> Stations() = 0;
  // MAC keys of the devices known by this MAC, UID (reported, given or printed), UID
  // file name or address; at most `limit`.
  virtual Answer<std::string> FindDevices(const std::string& text, std::size_t limit) = 0;
  // A device's whole history, newest first, and what stations saw of it.
  virtual Answer<Entry> DeviceHistory(const std::string& mac) = 0;
  virtual Answer<Stamped<Sighting>> DeviceSightings(const std::string& mac) = 0;
  // A text that changes whenever a record is added (on a server, one uploaded late
  // with an old time too, within seconds); cheap enough to ask every second.
  virtual Answer<std::string> Changes() = 0;

  virtual std::string Describe() const = 0;
};

}  // namespace ledger
