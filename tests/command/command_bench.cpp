// Exchanges per second against one simulated device on loopback, one command to each
// of 100 devices in turn, and the same exchange made by curl. Not run in CI.
//   bench_command [exchanges (500)] [rounds (5)]
// The yardstick is curl doing equal work: the same number of exchanges with the same
// body to the same device, in rounds that take turns with ours so that the machine's
// load falls on both alike. Each ratio is ours per second over curl's; the median and
// the range over the rounds are printed.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "command/command_client.h"
#include "command/exchange.h"
#include "platform/diagnostics.h"
#include "sim/command_server.h"
#include "tests/command/capture_server.h"

namespace {

using Clock = std::chrono::steady_clock;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// The exchange trace would go between the figures; it goes nowhere while timed.
class QuietDiagnostics {
 public:
  // The destructor sets stdout rather than the stream used before, so these objects must not be
  // nested: the inner one's end would turn the trace on again.
  QuietDiagnostics() { SetDiagStream(nullptr); }
  ~QuietDiagnostics() { SetDiagStream(stdout); }
};

// Runs curl with its output discarded and waits for it. Returns curl's exit status, 127 when it
// could not be started, or -1 when a signal ended it.
int RunCurl(const std::vector<std::string>& args) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 1);
    ::dup2(null, 2);
    // The pointers borrow from args, which stays alive until exec replaces the process; execvp
    // needs the closing null pointer.
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execvp("curl", argv.data());
    // Reached only when exec failed. _Exit skips the exit handlers and the flushing of output
    // buffers copied from the parent, which could otherwise print the parent's text twice.
    std::_Exit(127);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Median, lowest and highest.
struct Spread {
  double median = 0, low = 0, high = 0;
};
Spread SpreadOf(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  if (v.empty()) return {};
  return {v[v.size() / 2], v.front(), v.back()};
}

}  // namespace

int main(int argc, char** argv) {
  const int exchanges = argc > 1 ? std::max(1, std::atoi(argv[1])) : 500;
  const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;

  CommandServer device("127.77.9.1", 0);
  if (device.Start() != 0) {
    std::fprintf(stderr, "cannot bind the simulated device\n");
    return 1;
  }
  const std::string endpoint = "http://127.77.9.1:" + std::to_string(device.Port()) + "/Service";

  // One command to each of 100 devices in turn, on port 80 as in the field.
  std::vector<std::unique_ptr<CommandServer>> fleet;
  for (int i = 1; i <= 100; ++i) {
    fleet.push_back(std::make_unique<CommandServer>("127.77.10." + std::to_string(i), 80));
    if (fleet.back()->Start() != 0) {
      std::fprintf(stderr, "cannot bind 127.77.10.%d:80 (root needed)\n", i);
      return 1;
    }
  }
  Clock::time_point start = Clock::now();
  {
    QuietDiagnostics quiet;
    for (int i = 1; i <= 100; ++i) {
      CommandClient client(("http://127.77.10." + std::to_string(i) + ":80/Service").c_str());
      client.RebootDevice();
    }
  }
  const double hundred = Seconds(Clock::now() - start);
  std::size_t fleetReceived = 0;
  for (const auto& d : fleet) fleetReceived += d->Received().size();
  std::printf("100 devices in turn: %.3f s (%.2f ms per device, %zu received)\n", hundred, hundred * 10, fleetReceived);
  fleet.clear();

  // The request body the program posts, for curl to post the same.
  CaptureServer capture("127.77.9.2", 0);
  capture.ServeOnce("");
  {
    QuietDiagnostics quiet;
    CommandClient client(("http://127.77.9.2:" + std::to_string(capture.Port()) + "/Service").c_str());
    client.RebootDevice();
  }
  const std::string request = capture.Request();
  const std::string body = request.substr(request.find("\r\n\r\n") + 4);
  std::string folder = (std::filesystem::temp_directory_path() / "sorbeck-bench-command-XXXXXX").string();
  if (!::mkdtemp(folder.data())) {
    std::perror("mkdtemp");
    return 1;
  }
  const std::string bodyFile = folder + "/body.xml";
  std::ofstream(bodyFile, std::ios::binary) << body;
  const std::vector<std::string> curlArgs = {"curl",
                                             "-s",
                                             "-o",
                                             "/dev/null",
                                             "-H",
                                             "Content-Type: text/xml; charset=utf-8",
                                             "-H",
                                             "SOAPAction: \"\"",
                                             "--data-binary",
                                             "@" + bodyFile,
                                             endpoint};
  std::vector<std::string> many = curlArgs;
  many.pop_back();
  for (int i = 0; i < exchanges; ++i) many.push_back(endpoint);

  std::printf("yardstick: curl posting the same body to the same device, %d exchanges each, %d rounds in turn\n",
              exchanges, rounds);
  std::vector<double> ours, perProcess, oneProcess, againstPerProcess, againstOneProcess;
  int lost = 0;
  for (int r = 0; r < rounds; ++r) {
    // The program's way: one client, one connection per command.
    device.ClearReceived();
    start = Clock::now();
    {
      QuietDiagnostics quiet;
      for (int i = 0; i < exchanges; ++i) {
        CommandClient client(endpoint.c_str());
        client.RebootDevice();
      }
    }
    ours.push_back(exchanges / Seconds(Clock::now() - start));
    lost += exchanges - static_cast<int>(device.Received().size());

    // curl, a process per exchange.
    device.ClearReceived();
    start = Clock::now();
    for (int i = 0; i < exchanges; ++i) lost += RunCurl(curlArgs) != 0;
    perProcess.push_back(exchanges / Seconds(Clock::now() - start));
    lost += exchanges - static_cast<int>(device.Received().size());

    // curl, one process for every exchange: its start-up spread over all of them.
    device.ClearReceived();
    start = Clock::now();
    lost += RunCurl(many) != 0;
    oneProcess.push_back(exchanges / Seconds(Clock::now() - start));
    lost += exchanges - static_cast<int>(device.Received().size());

    againstPerProcess.push_back(ours.back() / perProcess.back());
    againstOneProcess.push_back(ours.back() / oneProcess.back());
    std::printf("round %d: ours %.0f/s, curl a process each %.0f/s, curl one process %.0f/s\n", r + 1, ours.back(),
                perProcess.back(), oneProcess.back());
  }
  const Spread a = SpreadOf(ours), b = SpreadOf(perProcess), c = SpreadOf(oneProcess);
  const Spread x = SpreadOf(againstPerProcess), y = SpreadOf(againstOneProcess);
  std::printf("ours: %.0f exchanges/s (%.0f-%.0f)\n", a.median, a.low, a.high);
  std::printf("curl, a process per exchange: %.0f/s (%.0f-%.0f); ours against it %.2f (%.2f-%.2f)\n", b.median, b.low,
              b.high, x.median, x.low, x.high);
  std::printf("curl, one process for all: %.0f/s (%.0f-%.0f); ours against it %.2f (%.2f-%.2f)\n", c.median, c.low,
              c.high, y.median, y.low, y.high);
  std::printf("exchanges lost or failed: %d\n", lost);
  std::filesystem::remove_all(folder);
  return lost == 0 ? 0 : 1;
}
