#pragma once
// The command side of one simulated device: serves ConfigProtocol on an address and
// port, records every command it receives and answers from its own settings. It can
// be told to misbehave at run time.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

struct SimDeviceSettings {
  std::string sdTotalKb = "2097152";                                                // "total" of the 600 reply
  std::string sdAvailableKb = "1048576";                                            // "available"
  std::vector<std::pair<std::string, std::string>> wifi = {{"factory-ap", "-48"}};  // ssid, signal (UTF-8)
};

enum class Misbehaviour {
  None,
  Refuse,      // "result" other than "ok"
  Garbage,     // bytes that are neither HTTP nor SOAP
  Late,        // stall past the client's time-out, then answer
  CloseEarly,  // part of a response, then the connection is closed
  SoapFault,
  OmitHead,  // response without "stCmdHead"
  OmitText,  // response without "pCmdCentent"
};

// Names as used on command lines: none refuse garbage late close fault omit-head omit-text.
const char* MisbehaviourName(Misbehaviour m);
bool ParseMisbehaviour(const std::string& name, Misbehaviour* out);

struct ReceivedCommand {
  std::uint32_t syncCode = 0;
  std::uint16_t cmdCode = 0;
  std::uint16_t resevedW1 = 0;
  std::uint32_t resevedD2 = 0;
  std::uint32_t cmdLength = 0;
  std::string content;         // the text as decoded from the element, byte for byte
  std::uint16_t peerPort = 0;  // the client's port: tells one connection from another
  std::uint64_t sequence = 0;  // order of arrival among every device of the process, from 1
};

// The P2P UID a simulated device takes from a UID record (command 20916's content, in
// Base64): the record's first line, 1 to 63 printable ASCII characters; what follows
// is the record's secret part. Empty when the first line is not such a text.
constexpr std::size_t kMaxSimUidBytes = 63;
std::string P2pUidOfRecord(const std::string& base64);

class CommandServer {
 public:
  CommandServer(std::string address, std::uint16_t port, SimDeviceSettings settings = {});
  ~CommandServer();  // Stop()
  CommandServer(const CommandServer&) = delete;
  CommandServer& operator=(const CommandServer&) = delete;

  int Start();                 // 0, or -1 when the address cannot be bound
  void Stop();                 // ends every exchange in progress and returns when none is left
  std::uint16_t Port() const;  // the bound port (useful with port 0)
  const std::string& Address() const;

  void SetMisbehaviour(Misbehaviour m);
  Misbehaviour GetMisbehaviour() const;
  void SetSettings(SimDeviceSettings settings);
  SimDeviceSettings Settings() const;
  // How long a late answer stalls; the default is past the client's 10 s.
  void SetLateDelay(std::chrono::milliseconds delay);
  // Every command is also appended to this file as one JSON line:
  // {"code":..,"sync":..,"w1":..,"d2":..,"length":..,"content_b64":"..","peer_port":..,"seq":..}.
  // Empty: memory only.
  void SetRecordFile(std::string path);

  // Called for every command the device takes (answered as usual, not refused or
  // garbled), on the exchange's thread: how a command changes the device.
  void SetTakenHook(std::function<void(const ReceivedCommand&)> taken);

  std::vector<ReceivedCommand> Received() const;
  void ClearReceived();
  // Commands answered with a response (ok or a refusal), counted as each answer is
  // handed to the connection: a client killed meanwhile may never read it.
  std::size_t Answered() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};
