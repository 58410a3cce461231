// sorbeck-sim: a fleet of simulated devices for the demo and the tests.
// See sim/README.md for the flags and the control channel.
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <vector>

#include "sim/arrivals.h"
#include "sim/command_control.h"
#include "sim/command_server.h"
#include "sim/fleet.h"
#include "sim/simulator.h"
#include "sim/upgrade_server.h"

namespace {

// Null until main has a simulator whose sockets are open. A signal handler gets no argument of
// ours, so a global is its way to the simulator.
Simulator* g_simulator = nullptr;

// Runs in signal context, so it does nothing but RequestStop, which comes down to one write() on
// an eventfd, a call allowed there. The poll loop in Simulator::Run wakes on it and returns, and
// main does the rest of the shutdown.
void OnSignal(int) {
  if (g_simulator) g_simulator->RequestStop();
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"Simulated fleet of networked video devices answering discovery probes"};
  FleetOptions fleet;
  SimulatorOptions sim;
  bool loopback = false;
  bool listAddresses = false;
  std::string readyFile;
  app.add_option("--devices", fleet.devices, "number of devices")->check(CLI::Range(1, 60000));
  app.add_option("--kind", fleet.kind, "reply kind of every device: 1, 17 or mixed")
      ->check(CLI::IsMember({"1", "17", "mixed"}));
  app.add_option("--first-address", fleet.firstAddress, "address of device 0; the others count up");
  app.add_option("--mask", fleet.mask, "subnet mask the devices report");
  app.add_option("--gateway", fleet.gateway, "gateway the devices report");
  app.add_flag("--loopback", loopback,
               "plain loopback use: devices on 127.0.0.2 upward, probes taken on 127.0.0.1, no multicast");
  app.add_option("--bind", sim.bindAddress, "address to take probes on");
  app.add_option("--port", sim.probePort, "UDP port to take probes on (0: any free port)");
  app.add_option("--multicast-interface", sim.multicastInterface, "interface to join 239.239.239.51 on");
  app.add_option("--probe-interface", sim.probeInterface, "take probes only from this interface");
  app.add_option("--mac-offset", fleet.macOffset, "device i gets the MAC of index i + N");
  app.add_option("--control-port", sim.controlPort, "loopback TCP port of the control channel (0: any free port)");
  app.add_option("--control-address", sim.controlAddress,
                 "address the control channel listens on (default 127.0.0.1; a fleet behind a router)");
  app.add_option("--announce", sim.announceTarget, "address:port for unsolicited replies");
  app.add_option("--announce-period", sim.announcePeriodMs, "every device announces itself this often (ms)");
  app.add_option("--ready-file", readyFile, "written once the sockets are open: probe and control ports");
  app.add_flag("--list-addresses", listAddresses, "print the device addresses and exit");
  int commandPort = 80;
  std::string recordDir;
  std::string misbehaviourName = "none";
  long lateMs = 15000;
  SimDeviceSettings commandSettings;
  std::vector<std::string> wifi;
  app.add_option("--command-port", commandPort,
                 "TCP port of every device's command service on its own address (-1: none)")
      ->check(CLI::Range(-1, 65535));
  app.add_option("--record-dir", recordDir, "append every command received to <dir>/<ip>.jsonl");
  app.add_option("--misbehave", misbehaviourName,
                 "how every device answers commands: none refuse garbage late close fault omit-head omit-text");
  app.add_option("--late-ms", lateMs, "how long a late answer stalls (ms)")
      ->check(CLI::NonNegativeNumber)
      ->check(CLI::Range(0L, kMaxLateMs));
  app.add_option("--sd-total", commandSettings.sdTotalKb, "SD-card capacity in KB (600 reply)");
  app.add_option("--sd-available", commandSettings.sdAvailableKb, "free SD-card space in KB (600 reply)");
  app.add_option("--wifi", wifi, "a network of the 705 reply, <signal>:<ssid>; repeat for more (replaces the default)");
  int upgradePort = 4321;
  int rebootMs = 2000;
  app.add_option("--upgrade-port", upgradePort, "TCP port of every device's upgrade service (-1: none)")
      ->check(CLI::Range(-1, 65535));
  app.add_option("--reboot-ms", rebootMs, "how long a device stays silent after an accepted upgrade (ms)")
      ->check(CLI::NonNegativeNumber);
  int nice = -10;
  app.add_option("--nice", nice,
                 "scheduling priority of the simulator where the system allows it (default -10; 0 leaves it)")
      ->check(CLI::Range(-20, 19));
  long appearOverMs = 0;
  app.add_option("--appear-over", appearOverMs,
                 "devices are silent at first and appear one after another over this many ms")
      ->check(CLI::Range(0L, 86400000L));
  CLI11_PARSE(app, argc, argv);
  Misbehaviour misbehaviour;
  if (!ParseMisbehaviour(misbehaviourName, &misbehaviour)) {
    std::fprintf(stderr, "sorbeck-sim: unknown misbehaviour %s\n", misbehaviourName.c_str());
    return 1;
  }
  if (!wifi.empty()) {
    commandSettings.wifi.clear();
    for (const std::string& w : wifi) {
      const std::size_t colon = w.find(':');
      if (colon == std::string::npos) {
        std::fprintf(stderr, "sorbeck-sim: --wifi wants <signal>:<ssid>, got %s\n", w.c_str());
        return 1;
      }
      commandSettings.wifi.emplace_back(w.substr(colon + 1), w.substr(0, colon));
    }
  }

  if (loopback) {
    if (app.count("--first-address") == 0) fleet.firstAddress = "127.0.0.2";
    if (app.count("--mask") == 0) fleet.mask = "255.0.0.0";
    if (app.count("--gateway") == 0) fleet.gateway = "127.0.0.1";
    if (app.count("--bind") == 0) sim.bindAddress = "127.0.0.1";
    sim.joinMulticast = false;
  }
  if (listAddresses) {
    for (const std::string& a : DeviceAddresses(fleet.firstAddress, fleet.devices)) std::printf("%s\n", a.c_str());
    return 0;
  }
  // Never outlive whoever started us (the namespace launcher, a test).
  prctl(PR_SET_PDEATHSIG, SIGTERM);
  // Real devices answer from CPUs of their own; sharing the program's cores, the
  // simulated ones would wait behind its threads, and that wait would count as the
  // device's round trip. Every thread started from here on inherits the priority;
  // where the system refuses it, the simulator runs as it was started.
  if (nice != 0) setpriority(PRIO_PROCESS, 0, nice);
  // Later per-device servers need a few descriptors per device.
  rlimit files{};
  if (getrlimit(RLIMIT_NOFILE, &files) == 0) {
    files.rlim_cur = files.rlim_max;
    setrlimit(RLIMIT_NOFILE, &files);
  }

  Fleet devices(fleet);
  if (devices.Size() != fleet.devices) {
    std::fprintf(stderr, "sorbeck-sim: cannot give %zu devices addresses from %s\n", fleet.devices,
                 fleet.firstAddress.c_str());
    return 1;
  }
  Simulator simulator(devices, sim);
  std::string error;
  if (!simulator.Open(error)) {
    std::fprintf(stderr, "sorbeck-sim: %s\n", error.c_str());
    return 1;
  }

  // Every device serves commands on its own address.
  std::vector<std::unique_ptr<CommandServer>> commandServers(devices.Size());
  if (!recordDir.empty()) {
    std::error_code ignored;
    std::filesystem::create_directories(recordDir, ignored);
  }
  if (commandPort >= 0) {
    std::size_t failed = 0;
    simulator.ForEachDeviceAddress([&](std::size_t index, const std::string& address) {
      auto server = std::make_unique<CommandServer>(address, static_cast<std::uint16_t>(commandPort), commandSettings);
      server->SetMisbehaviour(misbehaviour);
      server->SetLateDelay(std::chrono::milliseconds(lateMs));
      if (!recordDir.empty()) server->SetRecordFile(recordDir + "/" + address + ".jsonl");
      // A UID record changes the P2P UID the device reports.
      server->SetTakenHook([&devices, index](const ReceivedCommand& command) {
        if (command.cmdCode != 20916) return;
        const std::string uid = P2pUidOfRecord(command.content);
        if (!uid.empty()) devices.Update(index, [&uid](SimDevice& d) { d.p2pUid = uid; });
      });
      if (server->Start() != 0) {
        ++failed;
        return;
      }
      commandServers[index] = std::move(server);
    });
    if (failed) {
      std::fprintf(stderr,
                   "sorbeck-sim: %zu devices cannot serve commands on port %d (address not local, or no root)\n",
                   failed, commandPort);
    }
  }
  // Every device takes upgrade frames on its own address.
  std::unique_ptr<UpgradeServer> upgrades;
  if (upgradePort >= 0) {
    upgrades = std::make_unique<UpgradeServer>(devices, static_cast<std::uint16_t>(upgradePort));
    UpgradeBehaviour defaults;
    defaults.rebootMs = rebootMs;
    upgrades->SetDefaultBehaviour(defaults);
    upgrades->SetRecordDir(recordDir);
    std::size_t failed = 0;
    simulator.ForEachDeviceAddress([&](std::size_t index, const std::string& address) {
      if (!upgrades->Add(index, address)) ++failed;
    });
    if (failed) std::fprintf(stderr, "sorbeck-sim: %zu devices cannot take upgrades on port %d\n", failed, upgradePort);
    upgrades->Start();
  }
  simulator.SetControlExtension([&](const std::string& line) {
    std::string answer = RunCommandControl(devices, commandServers, line);
    if (answer.empty() && upgrades) answer = upgrades->Control(line);
    return answer;
  });

  Arrivals arrivals(devices, std::chrono::milliseconds(appearOverMs));
  if (appearOverMs > 0) arrivals.Start();

  g_simulator = &simulator;
  struct sigaction action {};
  action.sa_handler = OnSignal;
  sigaction(SIGTERM, &action, nullptr);
  sigaction(SIGINT, &action, nullptr);
  signal(SIGPIPE, SIG_IGN);

  if (!readyFile.empty()) {
    const std::string temp = readyFile + ".tmp";
    std::ofstream(temp) << "probe-port " << simulator.ProbePort() << "\ncontrol-port " << simulator.ControlPort()
                        << "\n";
    std::rename(temp.c_str(), readyFile.c_str());
  }
  std::fprintf(stderr, "sorbeck-sim: %zu devices from %s, probes on %s:%u\n", devices.Size(),
               fleet.firstAddress.c_str(), sim.bindAddress.c_str(), simulator.ProbePort());
  simulator.Run();
  arrivals.Stop();
  if (upgrades) upgrades->Stop();
  return 0;
}
