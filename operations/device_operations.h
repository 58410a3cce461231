#pragma once
// The operations on devices that both faces offer, written once: each takes one device
// and its parameters, talks to the device through a CommandClient of its own, and
// gives back a typed outcome. The window and sorbeckctl only word the outcome.
#include <atomic>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "command/command_client.h"
#include "command/exchange.h"
#include "command/replies.h"
#include "devicelist/uid_pool.h"
#include "ledger/ledger.h"
#include "operations/catalogue.h"

namespace ops {

struct Device {
  std::string mac;       // its key, when known
  std::string ip;        // a dotted IPv4 address; anything else reaches nothing (NoAddress)
  std::string firmware;  // as discovery last saw it, for the ledger
  std::string uid{};     // the P2P UID it reports (UTF-8), when known
};

// A change's record as it starts: which device, where, on which firmware.
ledger::Intent IntentFor(Operation op, const Device& device);

struct Params {
  unsigned ptzIndex = 0;      // Ptz: index into kPtzWords
  StreamEncodeParams encode;  // Encode
  OsdParams osd;              // Osd
  std::string uidBase64;      // SetUid: the UID file's bytes, taken from the pool already
  std::string uidFile;        // SetUid: its name, for the ledger
  std::string uidSha256;      // SetUid: a digest of its bytes, for the ledger (never the bytes)
  // The change's intent, when it is on record already (a UID's, see TakeUid): only its
  // outcome is written.
  std::string intentId;
};

// A UID file taken from the pool for a device. With a ledger the file is checked first
// (CheckUidFile: one whose UID went to another device is set aside, one the ledger
// cannot tell of stays), then its intent (the file's name and digest, never its bytes,
// and the UID the device reports before) is written just before the file leaves the pool, so
// a file in UsedEncrypts always has its record; a file whose intent cannot be written
// stays in the pool (NotRecorded), and one that stays in the pool after its intent (the
// move failed, the file changed) gets the outcome "not sent". Run the change with
// UidParams(take).
struct UidTake {
  UidTakeResult taken;
  std::string intentId;
  std::string ledgerError;  // why its intent, or its "not sent", could not be written
};
// `device` is asked for the device when its intent is written, after the confirmation.
UidTake TakeUid(const std::string& poolFolder, UidTakeSteps steps, const std::function<Device()>& device,
                ledger::Ledger* ledger, bool localDecisions = false);

// A UID intent whose file never left its pool: TakeUid's outcome "not sent: ...".
bool NeverSent(const ledger::Entry& uidIntent);

// The parameters that give a device the UID file just taken from the pool.
Params UidParams(const UidTakeResult& taken);
Params UidParams(const UidTake& take);  // with its intent

// How the exchanges with one device went, judged as the core judges a reply: a reply
// counts only with a text of length above 0 that parses as JSON; "result" other than
// "ok" is a refusal.
struct Outcome {
  Operation operation = Operation::Reboot;
  Device device;
  std::size_t requests = 0;  // exchanges made: two for the encoding, one a piece for the sound
  std::size_t answered = 0;  // of those, answered with a ConfigProtocol response
  // The first exchange that was not answered, when there was one.
  ExchangeCause cause = ExchangeCause::Answered;
  std::string causeText;
  bool hasResult = false;  // some reply carried "result"
  std::string result;      // the first refusal's, else the last "ok"
  bool refused = false;    // some "result" was not "ok"
  bool ok = false;         // every request answered and none refused; for reads, a success reply
  SdCardReply sd;          // SdCard
  WifiReply wifi;          // Wifi
  // A change that could not be put on record is not made: nothing was sent.
  bool notRecorded = false;
  std::string ledgerError;  // why the intent or the outcome could not be recorded
  // Operations beside the exchanges (verify, label, print): why it failed, in the words
  // of reports and the ledger, and what it found or made.
  std::string failure;
  std::string firmwareAfter;  // Verify: the version the device came back with
  std::string file;           // Label: the PNG written
  int printJob = 0;           // Print: the queue's job

  bool AllAnswered() const { return requests > 0 && answered == requests; }
};

// What an operation watches while it runs: setting `cancel` ends the exchange under way
// at once and sends nothing more. With a ledger, a change is put on record: its intent
// before the first byte goes out, its outcome after.
struct RunControl {
  const std::atomic<bool>* cancel = nullptr;
  ledger::Ledger* ledger = nullptr;
  // The run's own time-outs for each exchange; none: the window's (CurrentExchangeSettings).
  const ExchangeSettings* exchange = nullptr;
};

// How a change ended, for the ledger.
ledger::Outcome LedgerOutcome(const Outcome& o);

// Why one exchange ended, in the short stable words of reports and the ledger:
// "connection refused", "unreachable", "timed out", "connection closed", "SOAP fault:
// <the device's faultstring>", "HTTP status <n>", "unreadable reply", "not a device
// address", "cancelled", "exchange failed"; "answered" for an answered one.
std::string CauseWords(ExchangeCause cause, const std::string& causeText);
// One line for people: why the change failed ("answered n of m requests (<cause>)",
// "refused", the cause, or an operation's own `failure`), or empty when it succeeded.
std::string FailureWords(const Outcome& o);

Outcome Run(Operation op, const Params& params, const Device& device, const RunControl& control = {});

// The outcome of exchanges already made, judged as Run judges them.
Outcome Judge(const Device& device, const std::vector<ExchangeResult>& exchanges);

}  // namespace ops
