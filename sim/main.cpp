// sorbeck-sim: a fleet of simulated devices for the demo and the tests.
// See sim/README.md for the flags and the control channel.
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cstdio>
#include <fstream>

#include "sim/fleet.h"
#include "sim/simulator.h"

namespace {

Simulator* g_simulator = nullptr;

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
  app.add_option("--control-port", sim.controlPort, "loopback TCP port of the control channel (0: any free port)");
  app.add_option("--announce", sim.announceTarget, "address:port for unsolicited replies");
  app.add_option("--announce-period", sim.announcePeriodMs, "every device announces itself this often (ms)");
  app.add_option("--ready-file", readyFile, "written once the sockets are open: probe and control ports");
  app.add_flag("--list-addresses", listAddresses, "print the device addresses and exit");
  CLI11_PARSE(app, argc, argv);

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

  // Per-device servers start here, one call per device address (the command server on
  // port 80 of each device will be started from this hook).
  simulator.ForEachDeviceAddress([](std::size_t /*index*/, const std::string& /*address*/) {});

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
  return 0;
}
