// sorbeckctl upgrade as a process against the simulated fleet of tools/netns-run
// (devices on 10.77.1.1 upward, each taking upgrade frames on port 4321), each case in
// a private network namespace of its own (see tests/ctl/CMakeLists.txt).
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cjson/cJSON.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "sim/upgrade_server.h"
#include "tests/discovery/sim_control.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

struct CtlRun {
  int status = -1;
  std::string out;
  std::string err;
  double seconds = 0;
};

CtlRun RunCtl(const std::vector<std::string>& args, std::chrono::seconds limit = std::chrono::seconds(90)) {
  int out[2], err[2];
  if (pipe(out) != 0 || pipe(err) != 0) return {};
  const auto started = Clock::now();
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(out[1], 1);
    dup2(err[1], 2);
    for (int fd : {out[0], out[1], err[0], err[1]}) close(fd);
    setenv("SORBECK_CYCLE_MS", "300", 1);
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(SORBECKCTL));
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(SORBECKCTL, argv.data());
    _exit(127);
  }
  close(out[1]);
  close(err[1]);
  CtlRun r;
  const auto deadline = started + limit;
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  int open = 2;
  while (open > 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) {
      kill(pid, SIGKILL);
      ADD_FAILURE() << "sorbeckctl did not end within " << limit.count() << " s";
      break;
    }
    if (poll(fds, 2, static_cast<int>(left.count())) <= 0) continue;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buf[4096];
      const ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n <= 0) {
        close(fds[i].fd);
        fds[i].fd = -1;
        --open;
      } else {
        (i == 0 ? r.out : r.err).append(buf, static_cast<std::size_t>(n));
      }
    }
  }
  for (auto& f : fds)
    if (f.fd >= 0) close(f.fd);
  int status = 0;
  waitpid(pid, &status, 0);
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  r.seconds = std::chrono::duration<double>(Clock::now() - started).count();
  return r;
}

std::string MacOf(int i) {
  char key[24];
  std::snprintf(key, sizeof key, "02:5b:20:00:00:%02x", i);
  return key;
}
std::string IpOf(int i) { return "10.77.1." + std::to_string(i + 1); }

std::map<std::string, std::string> Show(int i) {
  std::map<std::string, std::string> fields;
  const std::string answer = SimControl("up-show " + std::to_string(i));
  if (answer.rfind("ok ", 0) != 0) return fields;
  std::istringstream in(answer.substr(3));
  for (std::string pair; in >> pair;) {
    const auto eq = pair.find('=');
    fields[pair.substr(0, eq)] = pair.substr(eq + 1);
  }
  return fields;
}

// The report's devices by target.
std::map<std::string, std::map<std::string, std::string>> Devices(const std::string& json) {
  std::map<std::string, std::map<std::string, std::string>> out;
  cJSON* doc = cJSON_Parse(json.c_str());
  const cJSON* d = nullptr;
  cJSON_ArrayForEach(d, cJSON_GetObjectItemCaseSensitive(doc, "devices")) {
    std::map<std::string, std::string> fields;
    const cJSON* f = nullptr;
    cJSON_ArrayForEach(f, d) {
      fields[f->string] = cJSON_IsString(f) ? f->valuestring : cJSON_IsTrue(f) ? "true" : cJSON_IsFalse(f) ? "false" : "";
    }
    out[fields["target"]] = fields;
  }
  cJSON_Delete(doc);
  return out;
}

class Upgrade : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(InPrivateNetworkNamespace()) << "run this only through tools/netns-run";
    path_ = (fs::temp_directory_path() / ("sorbeck-ctl-up-" + std::to_string(getpid()) + ".bin")).string();
    content_.resize(10 * 1024 + 77);
    for (std::size_t i = 0; i < content_.size(); ++i) content_[i] = static_cast<char>(i * 29 + 5);
    const std::string version = "CTL-FW-5.1";
    std::fill(content_.begin() + 4, content_.begin() + 36, '\0');
    std::copy(version.begin(), version.end(), content_.begin() + 4);
    std::ofstream(path_, std::ios::binary).write(content_.data(), static_cast<std::streamsize>(content_.size()));
    char hex[17];
    std::snprintf(hex, sizeof hex, "%016llx",
                  static_cast<unsigned long long>(Fnv1a64(reinterpret_cast<const std::uint8_t*>(content_.data()), content_.size())));
    digest_ = hex;
  }
  void TearDown() override { fs::remove(path_); }
  std::string path_;
  std::string content_;
  std::string digest_;
};

}  // namespace

TEST_F(Upgrade, GoodFleetCompletesByteForByte) {
  const CtlRun r = RunCtl({"upgrade", "--package", path_, "--all", "--json"});
  EXPECT_EQ(r.status, 0) << r.err;
  const auto devices = Devices(r.out);
  ASSERT_EQ(devices.size(), 4u) << r.out;
  for (int i = 0; i < 4; ++i) {
    const auto& d = devices.at(MacOf(i));
    EXPECT_EQ(d.at("result"), "completed");
    EXPECT_EQ(d.at("ok"), "true");
    EXPECT_EQ(d.at("version"), "CTL-FW-5.1");
    EXPECT_EQ(Show(i)["digest"], digest_);
    EXPECT_EQ(Show(i)["completed"], "1");
  }
}

TEST_F(Upgrade, RefusingDevicesAreReportedWithWhereAndWhy) {
  ASSERT_EQ(SimControl("up-refuse 1 data 3"), "ok");
  ASSERT_EQ(SimControl("up-refuse 2 end"), "ok");
  ASSERT_EQ(SimControl("up-refuse 3 start"), "ok");
  const CtlRun r = RunCtl({"upgrade", "--package", path_, IpOf(0), IpOf(1), IpOf(2), IpOf(3), "10.77.0.1", "--csv"});
  EXPECT_EQ(r.status, 1) << r.err;
  std::map<std::string, std::string> lines;
  std::istringstream in(r.out);
  for (std::string l; std::getline(in, l);) lines[l.substr(0, l.find(','))] = l;
  EXPECT_NE(lines[IpOf(0)].find(",completed,ok,completed"), std::string::npos) << r.out;
  EXPECT_NE(lines[IpOf(1)].find(",failed,FAILED,refused data at byte 2048"), std::string::npos) << r.out;
  EXPECT_NE(lines[IpOf(2)].find(",failed,FAILED,refused end"), std::string::npos) << r.out;
  EXPECT_NE(lines[IpOf(3)].find(",failed,FAILED,refused start"), std::string::npos) << r.out;
  EXPECT_NE(lines["10.77.0.1"].find("no connection"), std::string::npos) << r.out;
}

TEST_F(Upgrade, StalledDeviceIsBoundedByTheTimeLimit) {
  ASSERT_EQ(SimControl("up-stall 2 60000 data"), "ok");
  const CtlRun r = RunCtl({"upgrade", "--package", path_, IpOf(1), IpOf(2), "--timeout", "2", "--json"});
  EXPECT_EQ(r.status, 1);
  EXPECT_LT(r.seconds, 15.0);
  const auto devices = Devices(r.out);
  EXPECT_EQ(devices.at(IpOf(1)).at("result"), "completed");
  EXPECT_EQ(devices.at(IpOf(2)).at("result"), "failed");
  EXPECT_EQ(devices.at(IpOf(2)).at("detail"), "time-out waiting for the data reply at byte 0");
}

TEST_F(Upgrade, VerifyWaitsForTheNewVersion) {
  ASSERT_EQ(SimControl("up-refuse 3 end"), "ok");
  const CtlRun r = RunCtl({"upgrade", "--package", path_, "--all", "--verify", "--verify-timeout", "15", "--json"});
  EXPECT_EQ(r.status, 1) << r.err;
  const auto devices = Devices(r.out);
  ASSERT_EQ(devices.size(), 4u) << r.out;
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(devices.at(MacOf(i)).at("verified"), "yes") << devices.at(MacOf(i)).at("detail");
    EXPECT_EQ(devices.at(MacOf(i)).at("ok"), "true");
  }
  EXPECT_EQ(devices.at(MacOf(3)).at("result"), "failed");
  EXPECT_EQ(devices.at(MacOf(3)).count("verified"), 0u);
}

TEST_F(Upgrade, BadArgumentsExitWith2) {
  EXPECT_EQ(RunCtl({"upgrade", IpOf(0)}).status, 2);
  EXPECT_EQ(RunCtl({"upgrade", "--package", "/nonexistent/fw.bin", IpOf(0)}).status, 2);
  EXPECT_EQ(RunCtl({"upgrade", "--package", path_}).status, 2);
  EXPECT_EQ(RunCtl({"upgrade", "--package", path_, "not-an-address"}).status, 2);
  EXPECT_EQ(Show(0)["frames"], "0");
}
