// The simulator program's command side as other process-level tests use it: port 80
// of each device address, the record files and the control lines.
#include <arpa/inet.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "command/command_client.h"
#include "command/replies.h"

namespace {

// Takes the file as whitespace-separated pairs and returns the value of the first pair whose key
// matches. A file that cannot be opened and an absent key both give an empty string, which
// std::atoi turns into port 0.
std::string ReadValue(const std::string& file, const std::string& key) {
  std::ifstream in(file);
  std::string k, v;
  while (in >> k >> v) {
    if (k == key) return v;
  }
  return "";
}

// Opens a new connection to the control port, sends `line` with a newline and collects the answer
// byte by byte up to the next newline, which is left out. A refused connection or silence gives an
// empty string.
std::string Control(int port, const std::string& line) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<std::uint16_t>(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Five seconds bound a single recv, so a silent simulator cannot hang the test.
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::string answer;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0) {
    const std::string out = line + "\n";
    ::send(fd, out.data(), out.size(), MSG_NOSIGNAL);
    char c;
    while (::recv(fd, &c, 1, 0) == 1 && c != '\n') answer += c;
  }
  ::close(fd);
  return answer;
}

// Starts the simulator with `args` and a ready file in a fresh folder `dir`, and waits
// (bounded) for that file; the child's pid, or -1.
pid_t StartSimulator(const std::filesystem::path& dir, std::vector<std::string> args) {
  // A ready file left by an earlier run would end the wait below before the new child had written
  // its own.
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  const std::string ready = (dir / "ready").string();
  args.insert(args.begin(), SORBECK_SIM_PATH);
  args.insert(args.end(), {"--ready-file", ready});
  // The pointers lead into the strings of `args`, so `args` must be complete before this and stay
  // unchanged until execv.
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::execv(SORBECK_SIM_PATH, argv.data());
    // _Exit leaves out the exit handlers and stdio buffers copied from the test process by fork.
    std::_Exit(127);
  }
  // 400 steps of 50 ms make at most about 20 seconds. The pid is returned even when the file has
  // not appeared.
  for (int i = 0; pid > 0 && i < 400 && !std::filesystem::exists(ready); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return pid;
}

}  // namespace

TEST(SimProcess, DevicesServeCommandsAndRecordThem) {
  const std::filesystem::path dir = std::filesystem::path(::testing::TempDir()) / "sorbeck_sim_cmd";
  const std::string ready = (dir / "ready").string();
  const pid_t pid = StartSimulator(dir, {"--loopback", "--port", "0", "--devices", "2", "--first-address", "127.77.5.2",
                                         "--control-port", "0", "--record-dir", dir.string(), "--wifi",
                                         "-40:\xe5\x8a\x9e\xe5\x85\xac\xe5\xae\xa4", "--sd-total", "4194304"});
  ASSERT_GT(pid, 0);
  const int controlPort = std::atoi(ReadValue(ready, "control-port").c_str());

  {
    CommandClient client("http://127.77.5.3:80/Service");
    std::unique_ptr<char[]> reply;
    int length = 0;
    client.GetWifiList(&reply, &length);
    const WifiReply wifi = ReadWifiReply(reply.get(), length);
    EXPECT_EQ(wifi.status, ReplyStatus::Success);
    ASSERT_EQ(wifi.networks.size(), 1u);
    EXPECT_EQ(wifi.networks[0].first, "\xe5\x8a\x9e\xe5\x85\xac\xe5\xae\xa4");
    client.GetSdCardInfo(&reply, &length);
    EXPECT_EQ(ReadSdCardReply(reply.get(), length).Text(), "1.0/4.0 GB");

    EXPECT_EQ(Control(controlPort, "cmd-misbehave 1 omit-text"), "ok");
    client.GetSdCardInfo(&reply, &length);
    EXPECT_EQ(length, 0);
    // The Wi-Fi list and two SD card requests make 3: the one answered without text counts too.
    EXPECT_EQ(Control(controlPort, "cmd-received 1"), "ok 3");
    EXPECT_EQ(Control(controlPort, "cmd-misbehave 1 sometimes").rfind("error", 0), 0u);
  }
  ::kill(pid, SIGTERM);
  int status = 0;
  ::waitpid(pid, &status, 0);

  // Read after waitpid, when the simulator has ended and can write no more lines.
  std::ifstream record(dir / "127.77.5.3.jsonl");
  std::string line;
  int lines = 0;
  while (std::getline(record, line)) {
    ++lines;
    EXPECT_NE(line.find("\"sync\":4278190499"), std::string::npos) << line;
  }
  EXPECT_EQ(lines, 3);
  EXPECT_FALSE(std::filesystem::exists(dir / "127.77.5.2.jsonl"));
  std::filesystem::remove_all(dir);
}

TEST(SimProcess, AFleetOfThreeThousandStopsWithinASecond) {
  const std::filesystem::path dir = std::filesystem::path(::testing::TempDir()) / "sorbeck_sim_stop";
  const std::string ready = (dir / "ready").string();
  const pid_t pid = StartSimulator(
      dir, {"--loopback", "--port", "0", "--devices", "3000", "--first-address", "127.79.0.1", "--control-port", "0"});
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(std::filesystem::exists(ready));
  {
    // 3000 is 11 * 254 + 206, so the last byte runs from 1 to 254 and the addresses ending in 0
    // and 255 are left out.
    CommandClient client("http://127.79.11.206:80/Service");  // the last device
    std::unique_ptr<char[]> reply;
    int length = 0;
    client.GetSdCardInfo(&reply, &length);
    EXPECT_GT(length, 0);
  }
  // The clock covers the signal, the shutdown and the reaping of the child.
  const auto start = std::chrono::steady_clock::now();
  ::kill(pid, SIGTERM);
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  std::filesystem::remove_all(dir);
}
