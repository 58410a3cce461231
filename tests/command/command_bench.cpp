// Exchanges per second against one simulated device on loopback, one command to each
// of 100 devices in turn, and the same exchange made by curl. Not run in CI.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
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

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 2000;
  const int curlRounds = argc > 2 ? std::atoi(argv[2]) : 200;

  CommandServer device("127.77.9.1", 0);
  if (device.Start() != 0) {
    std::fprintf(stderr, "cannot bind the simulated device\n");
    return 1;
  }
  // Built after Start, because with port 0 the number is known only once the socket is bound.
  const std::string endpoint = "http://127.77.9.1:" + std::to_string(device.Port()) + "/Service";

  // 1. One device, one client per command as the program does.
  Clock::time_point start = Clock::now();
  {
    QuietDiagnostics quiet;
    for (int i = 0; i < rounds; ++i) {
      // Building and destroying the client is inside the timed loop on purpose, so the figure
      // covers the whole cost of a command.
      CommandClient client(endpoint.c_str());
      client.RebootDevice();
    }
  }
  const double one = Seconds(Clock::now() - start);
  const std::size_t received = device.Received().size();
  std::printf("one device: %d exchanges in %.3f s = %.0f exchanges/s (%zu received)\n", rounds, one, rounds / one,
              received);

  // 2. One command to each of 100 devices in turn, on port 80 as in the field.
  std::vector<std::unique_ptr<CommandServer>> fleet;
  for (int i = 1; i <= 100; ++i) {
    fleet.push_back(std::make_unique<CommandServer>("127.77.10." + std::to_string(i), 80));
    if (fleet.back()->Start() != 0) {
      std::fprintf(stderr, "cannot bind 127.77.10.%d:80 (root needed)\n", i);
      return 1;
    }
  }
  start = Clock::now();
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
  // Seconds times 1000 for milliseconds, divided by 100 devices, is times 10: 0.25 s gives 2.5 ms
  // per device.
  std::printf("100 devices in turn: %.3f s (%.2f ms per device, %zu received)\n", hundred, hundred * 10, fleetReceived);
  fleet.clear();

  // 3. The same request body posted by curl.
  CaptureServer capture("127.77.9.2", 0);
  // With an empty response the server reads the request and closes. The client gets no answer, but
  // only its request bytes are wanted here.
  capture.ServeOnce("");
  {
    QuietDiagnostics quiet;
    CommandClient client(("http://127.77.9.2:" + std::to_string(capture.Port()) + "/Service").c_str());
    client.RebootDevice();
  }
  // Request joins the serving thread, so the bytes are complete before the body is cut out after
  // the blank line.
  const std::string request = capture.Request();
  const std::string body = request.substr(request.find("\r\n\r\n") + 4);
  const std::string bodyFile = "/tmp/sorbeck_bench_body.xml";
  std::ofstream(bodyFile, std::ios::binary) << body;
  // The endpoint stays last, because the second curl run removes it with pop_back.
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
  // Clearing first makes the printed count cover this run only; it is done again before the next
  // one.
  device.ClearReceived();
  start = Clock::now();
  int failures = 0;
  // The comparison adds 1 for each run that did not exit with 0, whatever its status was.
  for (int i = 0; i < curlRounds; ++i) failures += RunCurl(curlArgs) != 0;
  const double perProcess = Seconds(Clock::now() - start);
  std::printf("curl, one process per exchange: %d in %.3f s = %.0f exchanges/s (%d failed, %zu received)\n", curlRounds,
              perProcess, curlRounds / perProcess, failures, device.Received().size());

  // One curl process posting to the same URL many times: no process start per exchange.
  std::vector<std::string> many = curlArgs;
  many.pop_back();
  // The headers and body apply to each URL, but the single -o covers only the first. Further
  // responses go to standard output, which RunCurl discards.
  for (int i = 0; i < curlRounds; ++i) many.push_back(endpoint);
  device.ClearReceived();
  start = Clock::now();
  // One status stands for the whole run, so the received count is what shows how many posts
  // arrived.
  const int rc = RunCurl(many);
  const double oneProcess = Seconds(Clock::now() - start);
  std::printf("curl, one process for all: %d in %.3f s = %.0f exchanges/s (exit %d, %zu received)\n", curlRounds,
              oneProcess, curlRounds / oneProcess, rc, device.Received().size());
  // Both curl runs read the body from this file, so it goes only after the second.
  std::remove(bodyFile.c_str());
  return 0;
}
