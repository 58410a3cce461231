#pragma once
// One command on one device through the operations layer, with its outcome worded.
#include <functional>
#include <mutex>
#include <string>

#include "command/command_client.h"
#include "ctl/report.h"
#include "ctl/targets.h"
#include "operations/device_operations.h"

// Asks the operator whether to give the pool file with this serial text to the device;
// true for yes. Called with the pool lock held, one question at a time.
using UidQuestion = bool (*)(const ResolvedTarget& target, const std::string& serial);

struct CommandRequest {
  ops::Operation command = ops::Operation::Reboot;
  unsigned ptzIndex = 0;
  StreamEncodeParams encode;
  OsdParams osd;
  std::string poolFolder;     // set-uid: the folder holding Encrypts and UsedEncrypts
  UidQuestion ask = nullptr;  // set-uid: null when --yes
  // set-uid, after a yes: whether the device is still at the target's address. A
  // question can stand open for minutes while devices on the bench are swapped.
  std::function<bool(const ResolvedTarget&)> stillThere;
  std::mutex* poolMutex = nullptr;   // set-uid: one pool file per device, however many jobs
  ledger::Ledger* ledger = nullptr;  // where changes are put on record
};

DeviceOutcome RunDeviceCommand(const CommandRequest& request, const ResolvedTarget& target);
