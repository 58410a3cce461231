#include "sim/upgrade_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>

namespace {

constexpr std::size_t kFrame = 1048;
constexpr std::uint32_t kMagic = 0xff66ff66;

std::uint32_t Le32(const std::uint8_t* p) {
  return p[0] | p[1] << 8 | p[2] << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}
void PutLe32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

bool ParseCode(const std::string& name, std::uint16_t* code) {
  if (name == "start") *code = 101;
  else if (name == "data") *code = 201;
  else if (name == "abort") *code = 301;
  else if (name == "end") *code = 401;
  else if (name == "any" || name.empty()) *code = 0;
  else return false;
  return true;
}

void SleepUnless(const std::atomic<bool>& stop, int ms) {
  for (int waited = 0; waited < ms && !stop; waited += 10) std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

}  // namespace

std::uint64_t Fnv1a64(const std::uint8_t* data, std::size_t size, std::uint64_t seed) {
  std::uint64_t h = seed;
  for (std::size_t i = 0; i < size; ++i) {
    h ^= data[i];
    h *= 0x100000001b3ULL;
  }
  return h;
}

struct UpgradeServer::Device {
  std::size_t index = 0;
  std::string address;
  int listenFd = -1;
  std::uint16_t port = 0;
  mutable std::mutex mutex;
  UpgradeBehaviour behaviour;
  UpgradeStats stats;
  std::uint32_t dataFrames = 0;
  std::string head;  // first 36 bytes of the transfer, for the version text
  bool started = false;
};

UpgradeServer::UpgradeServer(Fleet& fleet, std::uint16_t port) : fleet_(fleet), port_(port) {}

UpgradeServer::~UpgradeServer() { Stop(); }

bool UpgradeServer::Add(std::size_t index, const std::string& address) {
  auto d = std::make_unique<Device>();
  d->index = index;
  d->address = address;
  d->behaviour = defaults_;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port_);
  if (inet_pton(AF_INET, address.c_str(), &a.sin_addr) != 1) return false;
  d->listenFd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  const int one = 1;
  setsockopt(d->listenFd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (d->listenFd < 0 || bind(d->listenFd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      listen(d->listenFd, 16) != 0) {
    if (d->listenFd >= 0) close(d->listenFd);
    return false;
  }
  socklen_t len = sizeof a;
  getsockname(d->listenFd, reinterpret_cast<sockaddr*>(&a), &len);
  d->port = ntohs(a.sin_port);
  if (devices_.size() <= index) devices_.resize(index + 1);
  devices_[index] = std::move(d);
  return true;
}

void UpgradeServer::Start() {
  acceptor_ = std::thread([this] { AcceptLoop(); });
}

void UpgradeServer::Stop() {
  if (stop_.exchange(true)) return;
  if (acceptor_.joinable()) acceptor_.join();
  std::vector<Connection> threads;
  {
    std::lock_guard<std::mutex> lock(threadsMutex_);
    threads.swap(threads_);
  }
  for (Connection& c : threads) c.thread.join();
  for (auto& d : devices_)
    if (d && d->listenFd >= 0) close(d->listenFd);
}

void UpgradeServer::AcceptLoop() {
  std::vector<pollfd> fds;
  std::vector<Device*> owners;
  for (auto& d : devices_) {
    if (!d) continue;
    fds.push_back({d->listenFd, POLLIN, 0});
    owners.push_back(d.get());
  }
  while (!stop_) {
    if (poll(fds.data(), fds.size(), 100) <= 0) continue;
    for (std::size_t i = 0; i < fds.size(); ++i) {
      if (!(fds[i].revents & POLLIN)) continue;
      sockaddr_in peer{};
      socklen_t len = sizeof peer;
      const int fd = accept4(fds[i].fd, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC);
      if (fd < 0) continue;
      Device* device = owners[i];
      const std::uint16_t peerPort = ntohs(peer.sin_port);
      std::lock_guard<std::mutex> lock(threadsMutex_);
      for (auto it = threads_.begin(); it != threads_.end();) {
        if (*it->done) {
          it->thread.join();
          it = threads_.erase(it);
        } else {
          ++it;
        }
      }
      auto done = std::make_shared<std::atomic<bool>>(false);
      threads_.push_back({std::thread([this, device, fd, peerPort, done] {
                            Serve(*device, fd, peerPort);
                            *done = true;
                          }),
                          done});
    }
  }
}

void UpgradeServer::Serve(Device& device, int fd, std::uint16_t peerPort) {
  {
    std::lock_guard<std::mutex> lock(device.mutex);
    ++device.stats.connections;
  }
  std::uint8_t frame[kFrame];
  std::size_t have = 0;
  bool open = true;
  while (open && !stop_) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) continue;
    const ssize_t n = recv(fd, frame + have, kFrame - have, 0);
    if (n <= 0) break;
    have += static_cast<std::size_t>(n);
    if (have < kFrame) continue;
    have = 0;
    if (Le32(frame) != kMagic) break;  // not our protocol: hang up
    const std::uint16_t code = static_cast<std::uint16_t>(frame[4] | frame[5] << 8);
    const std::uint32_t length = Le32(frame + 12);
    std::uint32_t status = 0;
    UpgradeBehaviour b;
    bool rebooting = false;
    bool vanishing = false;
    std::string record;
    {
      std::lock_guard<std::mutex> lock(device.mutex);
      b = device.behaviour;
      UpgradeStats& s = device.stats;
      ++s.frames;
      switch (code) {
        case 101:
          if (b.refuseStart) {
            status = 1;
            break;
          }
          s.announced = Le32(frame + 16);
          s.received = 0;
          s.digest = Fnv1a64(nullptr, 0);
          device.dataFrames = 0;
          device.head.clear();
          device.started = true;
          break;
        case 201: {
          ++device.dataFrames;
          if (b.vanishAtData != 0 && device.dataFrames == b.vanishAtData) {
            vanishing = true;
            device.behaviour.vanishAtData = 0;
          } else if (!device.started || length == 0 || length > 1024) {
            status = 2;
          } else if (b.refuseDataAt != 0 && device.dataFrames == b.refuseDataAt) {
            status = 1;
          } else if (s.received + length > s.announced) {
            status = 3;
          } else {
            s.digest = Fnv1a64(frame + 16, length, s.digest);
            for (std::uint32_t i = 0; i < length && device.head.size() < 36; ++i)
              device.head.push_back(static_cast<char>(frame[16 + i]));
            s.received += length;
          }
          break;
        }
        case 301:
          if (b.refuseAbort) {
            status = 1;
            break;
          }
          ++s.aborted;
          device.started = false;
          break;
        case 401:
          if (b.refuseEnd) status = 1;
          else if (!device.started || s.received != s.announced) status = 4;
          else {
            ++s.completed;
            device.started = false;
            rebooting = true;
          }
          break;
        default: status = 5;
      }
      if (!recordDir_.empty()) {
        std::ostringstream line;
        char digest[17];
        std::snprintf(digest, sizeof digest, "%016llx", static_cast<unsigned long long>(s.digest));
        line << "{\"code\":" << code << ",\"payload_length\":" << length << ",\"announced\":" << s.announced
             << ",\"received\":" << s.received << ",\"digest\":\"" << digest << "\",\"status\":" << status
             << ",\"peer_port\":" << peerPort << ",\"seq\":" << ++seq_ << "}\n";
        record = line.str();
      }
    }
    if (!record.empty() && !vanishing)
      std::ofstream(recordDir_ + "/" + device.address + ".upgrade.jsonl", std::ios::app) << record;

    if (vanishing) {
      close(fd);
      Vanish(device, b.vanishMs);
      return;
    }
    if (b.stallMs > 0 && (b.stallCode == 0 || b.stallCode == code)) SleepUnless(stop_, b.stallMs);
    if (b.muteCode != 0 && b.muteCode == code) continue;  // as firmware that ignores a request
    std::uint8_t reply[kFrame] = {};
    PutLe32(reply, b.bad == UpgradeBehaviour::BadReply::Magic ? 0x66ff66ffu : kMagic);
    const std::uint16_t replyCode =
        static_cast<std::uint16_t>(code + (b.bad == UpgradeBehaviour::BadReply::Code ? 2 : 1));
    reply[4] = static_cast<std::uint8_t>(replyCode);
    reply[5] = static_cast<std::uint8_t>(replyCode >> 8);
    PutLe32(reply + 16, status);
    if (b.closeCode != 0 && b.closeCode == code) {
      send(fd, reply, kFrame / 2, MSG_NOSIGNAL);
      break;
    }
    if (b.split) {
      const std::size_t cuts[] = {0, 5, 600, kFrame};
      for (int i = 0; i < 3; ++i) {
        send(fd, reply + cuts[i], cuts[i + 1] - cuts[i], MSG_NOSIGNAL);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    } else if (send(fd, reply, kFrame, MSG_NOSIGNAL) != static_cast<ssize_t>(kFrame)) {
      break;
    }
    if (rebooting) {
      Reboot(device, b.rebootMs, b.keepVersion);
      open = false;
    }
  }
  close(fd);
}

void UpgradeServer::Reboot(Device& device, int ms, bool keepVersion) {
  std::string version;
  {
    std::lock_guard<std::mutex> lock(device.mutex);
    for (std::size_t i = 4; i < device.head.size() && device.head[i] != '\0'; ++i) version.push_back(device.head[i]);
  }
  fleet_.Update(device.index, [&](SimDevice& d) {
    if (!keepVersion) d.firmware = version;
    d.silent = true;
  });
  SleepUnless(stop_, ms);
  // Up again from 0 seconds, as after any reboot.
  const std::int64_t elapsed = fleet_.ElapsedSeconds();
  fleet_.Update(device.index, [elapsed](SimDevice& d) {
    d.silent = false;
    d.uptimeBase = -elapsed;
  });
}

void UpgradeServer::Vanish(Device& device, int ms) {
  fleet_.Update(device.index, [](SimDevice& d) { d.silent = true; });
  SleepUnless(stop_, ms);
  fleet_.Update(device.index, [](SimDevice& d) { d.silent = false; });
}

std::uint16_t UpgradeServer::Port(std::size_t index) const {
  return index < devices_.size() && devices_[index] ? devices_[index]->port : 0;
}

UpgradeStats UpgradeServer::Stats(std::size_t index) const {
  if (index >= devices_.size() || !devices_[index]) return {};
  std::lock_guard<std::mutex> lock(devices_[index]->mutex);
  return devices_[index]->stats;
}

std::string UpgradeServer::Control(const std::string& line) {
  std::istringstream in(line);
  std::string verb, who;
  in >> verb >> who;
  if (verb.rfind("up-", 0) != 0) return "";
  std::vector<Device*> targets;
  const long one = fleet_.Find(who);
  for (auto& d : devices_)
    if (d && (who == "all" || static_cast<long>(d->index) == one)) targets.push_back(d.get());
  if (targets.empty()) return "error no upgrade server for " + who;
  auto change = [&](const std::function<void(UpgradeBehaviour&)>& f) {
    for (Device* d : targets) {
      std::lock_guard<std::mutex> lock(d->mutex);
      f(d->behaviour);
    }
    return std::string("ok");
  };
  if (verb == "up-refuse") {
    std::string what;
    in >> what;
    if (what == "data") {
      long n = 0;
      in >> n;
      if (n <= 0) return "error up-refuse data needs the request number (from 1)";
      return change([&](UpgradeBehaviour& b) { b.refuseDataAt = static_cast<std::uint32_t>(n); });
    }
    if (what == "start") return change([](UpgradeBehaviour& b) { b.refuseStart = true; });
    if (what == "end") return change([](UpgradeBehaviour& b) { b.refuseEnd = true; });
    if (what == "abort") return change([](UpgradeBehaviour& b) { b.refuseAbort = true; });
    if (what == "none")
      return change([](UpgradeBehaviour& b) {
        b.refuseStart = b.refuseEnd = b.refuseAbort = false;
        b.refuseDataAt = 0;
      });
    return "error up-refuse takes start, data <n>, end, abort or none";
  }
  if (verb == "up-stall") {
    long ms = -1;
    std::string on;
    in >> ms >> on;
    std::uint16_t code = 0;
    if (ms < 0 || !ParseCode(on, &code)) return "error up-stall needs <ms> [start|data|end|abort|any]";
    return change([&](UpgradeBehaviour& b) {
      b.stallMs = static_cast<int>(ms);
      b.stallCode = code;
    });
  }
  if (verb == "up-close") {
    std::string on;
    in >> on;
    std::uint16_t code = 0;
    if (on == "off") return change([](UpgradeBehaviour& b) { b.closeCode = 0; });
    if (on.empty() || on == "any" || !ParseCode(on, &code))
      return "error up-close takes start, data, end, abort or off";
    return change([&](UpgradeBehaviour& b) { b.closeCode = code; });
  }
  if (verb == "up-mute") {
    std::string on;
    in >> on;
    std::uint16_t code = 0;
    if (on == "off") return change([](UpgradeBehaviour& b) { b.muteCode = 0; });
    if (on.empty() || on == "any" || !ParseCode(on, &code)) return "error up-mute takes start, data, end, abort or off";
    return change([&](UpgradeBehaviour& b) { b.muteCode = code; });
  }
  if (verb == "up-bad") {
    std::string what;
    in >> what;
    UpgradeBehaviour::BadReply bad;
    if (what == "magic") bad = UpgradeBehaviour::BadReply::Magic;
    else if (what == "code") bad = UpgradeBehaviour::BadReply::Code;
    else if (what == "none") bad = UpgradeBehaviour::BadReply::None;
    else return "error up-bad takes magic, code or none";
    return change([&](UpgradeBehaviour& b) { b.bad = bad; });
  }
  if (verb == "up-split") {
    std::string on;
    in >> on;
    if (on != "on" && on != "off") return "error up-split takes on or off";
    return change([&](UpgradeBehaviour& b) { b.split = on == "on"; });
  }
  if (verb == "up-reboot-ms") {
    long ms = -1;
    in >> ms;
    if (ms < 0) return "error up-reboot-ms needs milliseconds";
    return change([&](UpgradeBehaviour& b) { b.rebootMs = static_cast<int>(ms); });
  }
  if (verb == "up-keep-version") {
    std::string on;
    in >> on;
    if (on != "on" && on != "off") return "error up-keep-version takes on or off";
    return change([&](UpgradeBehaviour& b) { b.keepVersion = on == "on"; });
  }
  if (verb == "up-vanish") {
    long n = 0, ms = -1;
    in >> n >> ms;
    if (n <= 0 || ms < 0) return "error up-vanish needs the data request number (from 1) and milliseconds";
    return change([&](UpgradeBehaviour& b) {
      b.vanishAtData = static_cast<std::uint32_t>(n);
      b.vanishMs = static_cast<int>(ms);
    });
  }
  if (verb == "up-reset") return change([this](UpgradeBehaviour& b) { b = defaults_; });
  if (verb == "up-show") {
    if (targets.size() != 1) return "error up-show takes one device";
    const UpgradeStats s = Stats(targets.front()->index);
    char digest[17];
    std::snprintf(digest, sizeof digest, "%016llx", static_cast<unsigned long long>(s.digest));
    std::ostringstream out;
    out << "ok frames=" << s.frames << " connections=" << s.connections << " announced=" << s.announced
        << " received=" << s.received << " digest=" << digest << " completed=" << s.completed
        << " aborted=" << s.aborted;
    return out.str();
  }
  return "error unknown command " + verb;
}
