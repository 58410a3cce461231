#pragma once
// sorbeckctl as a child process for the tests: its output, status and time.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/ctl/own_xdg.h"

struct CtlRun {
  int status = -1;
  std::string out;
  std::string err;
  double seconds = 0;
};

// Runs sorbeckctl with `args`, feeding `input` to its standard input; killed after
// `limit`. Discovery cycles are quick; every other setting is the tool's own.
// `answer`, when given, sees the standard error so far and may return the input to
// type then (once); until it does, the input stays open.
using Answer = std::function<std::optional<std::string>(const std::string& errSoFar)>;

inline CtlRun RunCtl(const std::vector<std::string>& args, const std::string& input = "",
                     std::chrono::seconds limit = std::chrono::seconds(60), Answer answer = nullptr) {
  int in[2], out[2], err[2];
  if (pipe(in) != 0 || pipe(out) != 0 || pipe(err) != 0) return {};
  const auto started = std::chrono::steady_clock::now();
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    dup2(err[1], 2);
    for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]}) close(fd);
    setenv("SORBECK_CYCLE_MS", "300", 1);
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(SORBECKCTL));
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(SORBECKCTL, argv.data());
    _exit(127);
  }
  close(in[0]);
  close(out[1]);
  close(err[1]);
  signal(SIGPIPE, SIG_IGN);
  if (!input.empty()) (void)!write(in[1], input.data(), input.size());
  if (!answer) close(in[1]);
  CtlRun r;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  int open = 2;
  while (open > 0) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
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
        if (i == 1 && answer) {
          if (const auto typed = answer(r.err)) {
            (void)!write(in[1], typed->data(), typed->size());
            close(in[1]);
            answer = nullptr;
          }
        }
      }
    }
  }
  for (auto& f : fds)
    if (f.fd >= 0) close(f.fd);
  if (answer) close(in[1]);
  int status = 0;
  waitpid(pid, &status, 0);
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  return r;
}

// sorbeckctl in the background, so that the test can signal it by its pid.
class Background {
 public:
  explicit Background(const std::vector<std::string>& args) {
    int out[2];
    if (pipe(out) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(out[1], 1);
      const int null = open("/dev/null", O_RDWR);
      dup2(null, 0);
      dup2(null, 2);
      close(out[0]);
      close(out[1]);
      std::vector<char*> argv{const_cast<char*>(SORBECKCTL)};
      for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      execv(SORBECKCTL, argv.data());
      _exit(127);
    }
    close(out[1]);
    out_ = out[0];
  }
  ~Background() {
    if (pid_ > 0 && !ended_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) close(out_);
  }
  void Signal(int sig) {
    signalled_ = std::chrono::steady_clock::now();
    kill(pid_, sig);
  }
  // Waits (at most `limit`) for the end; true when it ended. Seconds from the last
  // signal, the wait status and the report are then at hand.
  bool Wait(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      if (waitpid(pid_, &status_, WNOHANG) == pid_) {
        seconds_ = std::chrono::duration<double>(std::chrono::steady_clock::now() - signalled_).count();
        ended_ = true;
        char buf[4096];
        for (ssize_t n; (n = read(out_, buf, sizeof buf)) > 0;) report_.append(buf, static_cast<std::size_t>(n));
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return false;
  }
  int Status() const { return status_; }
  double Seconds() const { return seconds_; }
  const std::string& Report() const { return report_; }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  bool ended_ = false;
  int status_ = 0;
  double seconds_ = 0;
  std::chrono::steady_clock::time_point signalled_ = std::chrono::steady_clock::now();
  std::string report_;
};
