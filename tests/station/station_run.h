/*
 * Forks the station with its stdout and stderr on pipes; a reader thread turns each stdout line
 * into an event and gathers stderr as plain text. The test and that thread share the events, the
 * error text and the closed flag under one mutex, and a condition variable wakes whoever waits for
 * a moment. Waiting for the exit reaps the child and then joins the reader, so the events read
 * after a status came back are complete. Device states are judged by the newest device event of
 * each MAC, not by the raw list.
 */
#pragma once
// `sorbeckctl station --json` as a child process: its events as they come, so that a test
// can wait for a moment (two devices done, one in the middle of its transfer) and then
// signal it by its pid.
#include <cjson/cJSON.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "command/owners.h"
#include "tests/ctl/own_xdg.h"

// One JSON line laid flat. A key that is missing or of another type leaves an empty string, 0 or,
// for the times, -1.
struct StationEvent {
  std::string event;  // device, progress, notice, totals
  std::string mac, step, state, cause, uid, label, text;
  double sent = 0, total = 0;
  int job = 0;
  bool doneBefore = false;
  // Seconds since the station started; -1 when the event did not carry them.
  double seenAt = -1, startedAt = -1, endedAt = -1, transferSeconds = -1;
};

class StationProcess {
 public:
  using Events = std::vector<StationEvent>;

  // SORBECK_TEST_UNDER, when set, is a checker to run the program under, words split
  // on spaces ("valgrind --error-exitcode=99"); its pid is then the program's.
  explicit StationProcess(const std::vector<std::string>& args) {
    std::vector<std::string> words;
    if (const char* under = std::getenv("SORBECK_TEST_UNDER")) {
      std::istringstream in(under);
      for (std::string w; in >> w;) words.push_back(w);
    }
    words.insert(words.end(), {SORBECKCTL, "station", "--json"});
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // These pointers lead into the strings of words, which must not change or grow from here to
    // the exec.
    for (std::string& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    int out[2], err[2];
    if (pipe(out) != 0 || pipe(err) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(out[1], 1);
      dup2(err[1], 2);
      const int null = open("/dev/null", O_RDONLY);
      dup2(null, 0);
      for (int fd : {out[0], out[1], err[0], err[1], null}) close(fd);
      setenv("SORBECK_CYCLE_MS", "300", 1);
      execvp(argv[0], argv.data());
      // Wait then returns 127, as a shell does for a command it cannot run. _exit keeps the child
      // from running the test process's exit handlers.
      _exit(127);
    }
    // The parent must drop its write ends: while it held them the reader would never see the end
    // of either pipe, and joining it would hang.
    close(out[1]);
    close(err[1]);
    reader_ = std::thread([this, o = out[0], e = err[0]] { Read(o, e); });
  }
  ~StationProcess() {
    // Killing comes before the join, because the reader ends only once both pipes are closed. A
    // child already reaped is left alone, as its pid may belong to another process by now.
    if (pid_ > 0 && !ended_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (reader_.joinable()) reader_.join();
  }

  bool WaitFor(const std::function<bool(const Events&)>& ready, std::chrono::seconds limit) {
    std::unique_lock<std::mutex> lock(mutex_);
    // A closed stream ends the wait early, as no more events can come; ready is then asked once
    // more, so a last event that fulfils it still counts.
    return changed_.wait_for(lock, limit, [&] { return ready(events_) || closed_; }) && ready(events_);
  }
  void Signal(int sig) {
    // Taken before the kill, so that the measured time cannot come out too short.
    signalled_ = std::chrono::steady_clock::now();
    kill(pid_, sig);
  }
  // The exit status, 128 + the signal that ended it, or -1 when it did not end in time.
  int Wait(std::chrono::seconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    int status = 0;
    while (std::chrono::steady_clock::now() < deadline) {
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        ended_ = true;
        seconds_ = std::chrono::duration<double>(std::chrono::steady_clock::now() - signalled_).count();
        if (reader_.joinable()) reader_.join();
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return -1;
  }
  double SecondsSinceSignal() const { return seconds_; }
  Events AllEvents() {
    std::lock_guard<std::mutex> lock(mutex_);
    return events_;
  }
  std::string Errors() {
    std::lock_guard<std::mutex> lock(mutex_);
    return err_;
  }

  // The newest device event of each MAC.
  static std::map<std::string, StationEvent> Latest(const Events& events) {
    std::map<std::string, StationEvent> latest;
    for (const StationEvent& e : events)
      if (e.event == "device") latest[e.mac] = e;
    return latest;
  }
  // Counts devices, not events: one that went from waiting to done counts under done alone.
  static std::size_t Count(const Events& events, const char* state) {
    std::size_t n = 0;
    for (const auto& [mac, e] : Latest(events)) n += e.state == state;
    return n;
  }

 private:
  void Read(int out, int err) {
    pollfd fds[2] = {{out, POLLIN, 0}, {err, POLLIN, 0}};
    std::string partial;
    int open = 2;
    while (open > 0) {
      if (poll(fds, 2, 200) <= 0) continue;
      for (int i = 0; i < 2; ++i) {
        if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        char buf[8192];
        const ssize_t n = read(fds[i].fd, buf, sizeof buf);
        if (n <= 0) {
          close(fds[i].fd);
          // poll passes over negative descriptors, so the other pipe is read on alone.
          fds[i].fd = -1;
          --open;
          continue;
        }
        std::lock_guard<std::mutex> lock(mutex_);
        if (i == 1) {
          err_.append(buf, static_cast<std::size_t>(n));
          continue;
        }
        partial.append(buf, static_cast<std::size_t>(n));
        // A read can end inside a line: after two lines and a half, two events are made and the
        // half stays in partial for the next read.
        for (std::size_t nl; (nl = partial.find('\n')) != std::string::npos;) {
          events_.push_back(Parse(partial.substr(0, nl)));
          partial.erase(0, nl + 1);
        }
        changed_.notify_all();
      }
    }
    std::lock_guard<std::mutex> lock(mutex_);
    closed_ = true;
    changed_.notify_all();
  }
  static StationEvent Parse(const std::string& line) {
    StationEvent e;
    const JsonPtr doc(cJSON_Parse(line.c_str()));
    auto text = [&](const char* key) {
      const cJSON* v = cJSON_GetObjectItemCaseSensitive(doc.get(), key);
      return cJSON_IsString(v) ? std::string(v->valuestring) : std::string();
    };
    auto number = [&](const char* key, double none = 0) {
      const cJSON* v = cJSON_GetObjectItemCaseSensitive(doc.get(), key);
      return cJSON_IsNumber(v) ? v->valuedouble : none;
    };
    // A line that is no JSON stays visible as an event of its own, with the other fields at their
    // defaults.
    e.event = doc ? text("event") : "unreadable: " + line;
    e.mac = text("mac");
    e.step = text("step");
    e.state = text("state");
    e.cause = text("cause");
    e.uid = text("uid");
    e.label = text("label");
    e.text = text("text");
    e.sent = number("sent");
    e.total = number("total");
    e.job = static_cast<int>(number("job"));
    e.seenAt = number("seen_at", -1);
    e.startedAt = number("started_at", -1);
    e.endedAt = number("ended_at", -1);
    e.transferSeconds = number("transfer_seconds", -1);
    e.doneBefore = cJSON_IsTrue(cJSON_GetObjectItemCaseSensitive(doc.get(), "done_before"));
    return e;
  }

  pid_t pid_ = -1;
  bool ended_ = false;
  std::thread reader_;
  std::mutex mutex_;
  std::condition_variable changed_;
  Events events_;
  std::string err_;
  bool closed_ = false;
  std::chrono::steady_clock::time_point signalled_ = std::chrono::steady_clock::now();
  double seconds_ = 0;
};
