/*
 * Imitates the firmware upgrade service of many devices, with faults that can be switched on while
 * it runs. Add opens one listening socket per device, and Start spreads the devices over a few
 * threads, each an epoll loop with its own connections. A loop collects a whole request frame,
 * Take checks it against the transfer state and prepares the answer, and the loop then steps
 * through delay, sending and reboot without ever blocking on one peer. Control changes a device's
 * behaviour from another thread, so behaviour and statistics are guarded by a mutex per device.
 * Devices are added before Start, and Stop ends the threads before the sockets close.
 */
#include "sim/upgrade_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <queue>
#include <sstream>
#include <unordered_map>

#include "platform/little_endian.h"
#include "platform/unique_fd.h"

using Clock = std::chrono::steady_clock;

namespace {

// Requests and replies are both exactly this long. The payload starts at byte 16 and holds at most
// 1024 bytes, so it ends by byte 1040.
constexpr std::size_t kFrame = 1048;
constexpr std::uint32_t kMagic = 0xff66ff66;
// The three pieces of a split reply, and the pause after each.
constexpr std::size_t kCuts[] = {0, 5, 600, kFrame};
constexpr std::chrono::milliseconds kPiecePause{5};
// Event tags beside the connections' numbers, which count up from 1.
constexpr std::uint64_t kWakeTag = 0;
// The top bit marks a listening socket, and the bits below it are the device's position in its
// loop. Connection numbers would have to reach 2^63 to collide.
constexpr std::uint64_t kListenTag = std::uint64_t{1} << 63;

// Code 0 stands for "any" or a missing name. Callers for which 0 means off have to refuse those
// two first.
bool ParseCode(const std::string& name, std::uint16_t* code) {
  if (name == "start") *code = 101;
  else if (name == "data") *code = 201;
  else if (name == "abort") *code = 301;
  else if (name == "end") *code = 401;
  else if (name == "any" || name.empty()) *code = 0;
  else return false;
  return true;
}

// How many loops: one per core the simulator may run on, a few at most.
std::size_t LoopCount(std::size_t devices) {
  cpu_set_t set;
  CPU_ZERO(&set);
  const int cores = sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 1;
  // With 8 cores, 2 devices get 2 loops and 500 devices get 4. No devices still gives 1.
  return std::max<std::size_t>(1, std::min<std::size_t>({static_cast<std::size_t>(cores), 4, devices}));
}

}  // namespace

// The seed is the hash so far, so feeding a transfer piece by piece gives the same value as
// hashing it in one go. With size 0 the data pointer is not touched and the seed comes back.
std::uint64_t Fnv1a64(const std::uint8_t* data, std::size_t size, std::uint64_t seed) {
  std::uint64_t h = seed;
  for (std::size_t i = 0; i < size; ++i) {
    h ^= data[i];
    h *= 0x100000001b3ULL;
  }
  return h;
}

// Shared by the loop thread that serves the device and the thread that runs control lines. The
// mutex covers behaviour, stats, dataFrames, head and started. The index, address and port are
// fixed once Add has returned.
struct UpgradeServer::Device {
  std::size_t index = 0;
  std::string address;
  unique_fd listen;
  std::uint16_t port = 0;
  mutable std::mutex mutex;
  UpgradeBehaviour behaviour;
  UpgradeStats stats;
  // Data requests since the last accepted start, refused ones included. The first is number 1,
  // which is how refuseDataAt and vanishAtData count.
  std::uint32_t dataFrames = 0;
  std::string head;  // first 36 bytes of the transfer, for the version text
  // True from an accepted start until an abort or an accepted end.
  bool started = false;
};

// Belongs to one loop and is touched only by that loop's thread, so it needs no lock of its own.
struct UpgradeServer::Connection {
  // What is done with a request once it is whole, in this order: wait `stallMs`;
  // then nothing (`mute`), half the reply and hang up (`closeMidReply`), the reply in
  // three pieces with pauses (`split`) or the whole reply; then, for an accepted end,
  // the reboot pause and hang up.
  struct Answer {
    std::uint8_t reply[kFrame] = {};
    int stallMs = 0;
    bool mute = false;
    bool closeMidReply = false;
    bool split = false;
    bool reboot = false;
    bool keepVersion = false;
    int rebootMs = 0;
    bool vanish = false;  // unplugged: hang up unanswered, silent for vanishMs
    int vanishMs = 0;
  };
  // Where the connection stands: taking a request, or one of the steps of its answer.
  enum class Step { Read, Stall, Send, Pause, Reboot };

  // Epoll events and timers carry this number instead of a pointer, so one that arrives after the
  // connection is gone simply finds nothing.
  std::uint64_t id = 0;
  Device* device = nullptr;
  unique_fd fd;
  std::uint16_t peerPort = 0;
  std::uint8_t frame[kFrame] = {};
  std::size_t have = 0;
  Answer answer;
  Step step = Step::Read;
  std::size_t piece = 0;  // of a split reply
  std::size_t sent = 0;   // reply bytes out so far
  std::size_t end = 0;    // reply bytes this step sends
  Clock::time_point due;  // end of a stall, pause or reboot
  std::uint32_t events = 0;
  bool watched = false;  // registered with the loop's epoll
};

// One thread that serves the connections of its devices.
class UpgradeServer::Loop {
 public:
  explicit Loop(UpgradeServer& server)
      : server_(server), epoll_(epoll_create1(EPOLL_CLOEXEC)), wake_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    epoll_event e{};
    e.events = EPOLLIN;
    e.data.u64 = kWakeTag;
    epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, wake_.get(), &e);
  }
  // Only joins. The stop flag has to be set and Wake called beforehand, as Stop does, or this
  // waits forever.
  ~Loop() { Join(); }

  // To be called before Start only, since the thread reads devices_ without a lock. The tag is the
  // position the device is about to take in that vector.
  void AddDevice(Device* device) {
    epoll_event e{};
    e.events = EPOLLIN;
    e.data.u64 = kListenTag | devices_.size();
    devices_.push_back(device);
    epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, device->listen.get(), &e);
  }
  void Start() {
    thread_ = std::thread([this] { Run(); });
  }
  void Wake() {
    const std::uint64_t one = 1;
    (void)!write(wake_.get(), &one, sizeof one);
  }
  void Join() {
    if (thread_.joinable()) thread_.join();
  }

 private:
  using Step = Connection::Step;

  // Each pass sleeps until the next event or the earliest deadline, handles the events and then
  // whatever has fallen due. The stop flag is tested between items too, so a long batch does not
  // hold up Stop.
  void Run() {
    epoll_event events[64];
    while (!server_.stop_) {
      int timeout = -1;
      auto next = Clock::time_point::max();
      if (!timers_.empty()) next = timers_.top().first;
      for (const auto& r : returns_) next = std::min(next, r.first);
      if (next != Clock::time_point::max()) {
        // Rounded up, because rounding down would wake the loop just before the deadline and make
        // it spin: 2.3 ms left becomes a wait of 3 ms.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(next - Clock::now());
        timeout = static_cast<int>(std::max<std::chrono::milliseconds::rep>(0, left.count()));
      }
      const int n = epoll_wait(epoll_.get(), events, 64, timeout);
      for (int i = 0; i < n && !server_.stop_; ++i) Dispatch(events[i]);
      const auto now = Clock::now();
      while (!timers_.empty() && timers_.top().first <= now && !server_.stop_) {
        const auto [at, id] = timers_.top();
        timers_.pop();
        Connection* c = Find(id);
        // Timers are not removed when a connection closes or moves on. An entry counts only if the
        // connection still exists, still waits for this very moment and is in a timed step;
        // otherwise it is dropped here.
        if (c != nullptr && c->due == at &&
            (c->step == Step::Stall || c->step == Step::Pause || c->step == Step::Reboot))
          Due(*c);
      }
      for (auto it = returns_.begin(); it != returns_.end() && !server_.stop_;) {
        if (it->first > now) {
          ++it;
          continue;
        }
        server_.Returned(*it->second);
        it = returns_.erase(it);
      }
    }
    // A device stopped in its reboot pause comes back, as it would have.
    for (auto& [id, c] : connections_)
      if (c->step == Step::Reboot) server_.Rebooted(*c->device);
    // Unplugged devices come back as well; with the loop gone, nothing else would end their
    // silence.
    for (const auto& r : returns_) server_.Returned(*r.second);
    connections_.clear();
  }

  Connection* Find(std::uint64_t id) {
    const auto it = connections_.find(id);
    return it == connections_.end() ? nullptr : it->second.get();
  }

  void Dispatch(const epoll_event& e) {
    if (e.data.u64 == kWakeTag) {
      // Reading resets the eventfd's counter; otherwise epoll would report it again on each wait.
      std::uint64_t count;
      (void)!read(wake_.get(), &count, sizeof count);
      return;
    }
    if (e.data.u64 & kListenTag) {
      Accept(*devices_[e.data.u64 & ~kListenTag]);
      return;
    }
    Connection* c = Find(e.data.u64);
    if (c == nullptr) return;
    // In the timed steps the connection is off the epoll set, so only these two steps have events
    // to handle. A hang-up while reading shows up in recv.
    if (c->step == Step::Read) Read(*c);
    else if (c->step == Step::Send) Flush(*c);
  }

  void Accept(Device& device) {
    // The listening socket does not block, so the loop takes all waiting peers and ends when
    // accept4 has no more.
    for (;;) {
      sockaddr_in peer{};
      socklen_t len = sizeof peer;
      unique_fd fd(
          accept4(device.listen.get(), reinterpret_cast<sockaddr*>(&peer), &len, SOCK_NONBLOCK | SOCK_CLOEXEC));
      if (!fd) return;
      {
        std::lock_guard<std::mutex> lock(device.mutex);
        ++device.stats.connections;
      }
      auto c = std::make_unique<Connection>();
      c->id = ++lastId_;
      c->device = &device;
      c->fd = std::move(fd);
      c->peerPort = ntohs(peer.sin_port);
      // Taken before the pointer is moved into the map. The object lives on the heap, so the
      // reference stays good when the map grows.
      Connection& ref = *c;
      connections_.emplace(ref.id, std::move(c));
      Watch(ref, EPOLLIN);
    }
  }

  // Registers the events the connection's step waits for; none: off the epoll set
  // altogether, so a peer that hangs up meanwhile is not reported over and over.
  void Watch(Connection& c, std::uint32_t events) {
    if (c.watched && c.events == events) return;
    epoll_event e{};
    e.events = events;
    e.data.u64 = c.id;
    if (events == 0) {
      if (c.watched) epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, c.fd.get(), nullptr);
      c.watched = false;
    } else {
      epoll_ctl(epoll_.get(), c.watched ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, c.fd.get(), &e);
      c.watched = true;
    }
    c.events = events;
  }

  // Destroys the connection, so the reference is dead afterwards. That is why callers write
  // "return Close(c)" and touch nothing more.
  void Close(Connection& c) {
    // Closing the descriptor takes it off the epoll set.
    connections_.erase(c.id);
  }

  // Parks the connection in a timed step. Anything the peer sends meanwhile stays in the socket's
  // buffer until the connection reads again. The deadline is kept in both the connection and the
  // timer, so that Run can match them.
  void Later(Connection& c, Step step, std::chrono::milliseconds wait) {
    c.step = step;
    c.due = Clock::now() + wait;
    Watch(c, 0);
    timers_.emplace(c.due, c.id);
  }

  // Collects one frame over as many events as it takes: 600 bytes and then 448 make a whole one.
  // It never asks for more than the frame lacks, so a following request stays in the socket until
  // this one is answered.
  void Read(Connection& c) {
    const ssize_t n = recv(c.fd.get(), c.frame + c.have, kFrame - c.have, 0);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return;
    if (n <= 0) return Close(c);
    c.have += static_cast<std::size_t>(n);
    if (c.have < kFrame) return;
    // Only the counter is reset; the bytes stay in place for Take, and the next request overwrites
    // them.
    c.have = 0;
    if (ReadLe32(c.frame) != kMagic) return Close(c);  // not our protocol: hang up
    server_.Take(c);
    // Tested before stall and reply, since an unplugged device answers nothing. The return is
    // noted by device, because the connection does not live that long.
    if (c.answer.vanish) {
      server_.Vanish(*c.device);
      returns_.emplace_back(Clock::now() + std::chrono::milliseconds(c.answer.vanishMs), c.device);
      return Close(c);
    }
    if (c.answer.stallMs > 0) return Later(c, Step::Stall, std::chrono::milliseconds(c.answer.stallMs));
    Respond(c);
  }

  void Respond(Connection& c) {
    // Take has already counted the request and changed the transfer state; only the reply is
    // missing. A muted end therefore completes the transfer but never reaches the reboot in
    // Answered.
    if (c.answer.mute) {  // as firmware that ignores a request
      c.step = Step::Read;
      return Watch(c, EPOLLIN);
    }
    // Sends 524 of the 1048 bytes in a single attempt. A reboot is skipped here too.
    if (c.answer.closeMidReply) {
      (void)!send(c.fd.get(), c.answer.reply, kFrame / 2, MSG_NOSIGNAL);
      return Close(c);
    }
    c.piece = 0;
    c.sent = 0;
    c.end = c.answer.split ? kCuts[1] : kFrame;
    c.step = Step::Send;
    // Sending is tried at once; EPOLLOUT is asked for only when the socket's buffer is full.
    Flush(c);
  }

  // Sends the bytes from sent up to end, which is the whole reply or one piece of it. When the
  // socket is full it returns, and Dispatch calls it again once there is room.
  void Flush(Connection& c) {
    while (c.sent < c.end) {
      const ssize_t n = send(c.fd.get(), c.answer.reply + c.sent, c.end - c.sent, MSG_NOSIGNAL);
      if (n > 0) {
        c.sent += static_cast<std::size_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return Watch(c, EPOLLOUT);
      if (!c.answer.split) return Close(c);
      break;  // a piece that cannot go: the next one is tried all the same
    }
    if (c.answer.split) return Later(c, Step::Pause, kPiecePause);
    Answered(c);
  }

  void Due(Connection& c) {
    switch (c.step) {
      case Step::Stall: return Respond(c);
      case Step::Pause:
        // The pieces run from 0 to 5, 5 to 600 and 600 to 1048, each followed by a pause. The
        // third pause raises the counter to 3, and the reply is complete.
        if (++c.piece == 3) return Answered(c);
        c.sent = kCuts[c.piece];
        c.end = kCuts[c.piece + 1];
        c.step = Step::Send;
        return Flush(c);
      // Rebooted comes first, because Close destroys the connection that holds the device pointer.
      case Step::Reboot: server_.Rebooted(*c.device); return Close(c);
      case Step::Read:
      case Step::Send: return;
    }
  }

  // Reached when the reply is out, so a client sees the answer to its end request before the
  // device falls silent. Without a reboot the connection goes back to reading and can carry the
  // next request.
  void Answered(Connection& c) {
    if (c.answer.reboot) {
      // The device hangs up once it is back.
      server_.Reboot(*c.device, c.answer.keepVersion);
      return Later(c, Step::Reboot, std::chrono::milliseconds(c.answer.rebootMs));
    }
    c.step = Step::Read;
    Watch(c, EPOLLIN);
  }

  UpgradeServer& server_;
  unique_fd epoll_;
  unique_fd wake_;
  std::vector<Device*> devices_;
  std::unordered_map<std::uint64_t, std::unique_ptr<Connection>> connections_;
  // Raised before use, so the first connection is 1 and 0 stays free for the wake tag.
  std::uint64_t lastId_ = 0;
  using Timer = std::pair<Clock::time_point, std::uint64_t>;
  // std::greater puts the earliest deadline on top.
  std::priority_queue<Timer, std::vector<Timer>, std::greater<Timer>> timers_;
  std::vector<std::pair<Clock::time_point, Device*>> returns_;  // unplugged devices and when they are back
  std::thread thread_;
};

UpgradeServer::UpgradeServer(Fleet& fleet, std::uint16_t port) : fleet_(fleet), port_(port) {}

UpgradeServer::~UpgradeServer() { Stop(); }

// Opens the listening socket of one device and has to be called before Start. On false nothing is
// stored, and the half-made device closes its own socket.
bool UpgradeServer::Add(std::size_t index, const std::string& address) {
  auto d = std::make_unique<Device>();
  d->index = index;
  d->address = address;
  d->behaviour = defaults_;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port_);
  if (inet_pton(AF_INET, address.c_str(), &a.sin_addr) != 1) return false;
  d->listen.reset(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!d->listen) return false;
  const int one = 1;
  setsockopt(d->listen.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (bind(d->listen.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(d->listen.get(), 16) != 0)
    return false;
  // With port 0 the kernel has picked one, and this reads it back for Port().
  socklen_t len = sizeof a;
  getsockname(d->listen.get(), reinterpret_cast<sockaddr*>(&a), &len);
  d->port = ntohs(a.sin_port);
  // Indexes may arrive with gaps, for instance after a failed Add. Those slots stay null, so users
  // of devices_ test for it.
  if (devices_.size() <= index) devices_.resize(index + 1);
  devices_[index] = std::move(d);
  return true;
}

void UpgradeServer::Start() {
  std::vector<Device*> devices;
  for (auto& d : devices_)
    if (d) devices.push_back(d.get());
  const std::size_t count = LoopCount(devices.size());
  for (std::size_t i = 0; i < count; ++i) loops_.push_back(std::make_unique<Loop>(*this));
  // Dealt out in turn: with 4 loops and 5 devices, loop 0 serves the first and the fifth. All are
  // handed out before a thread starts, as AddDevice demands.
  for (std::size_t i = 0; i < devices.size(); ++i) loops_[i % count]->AddDevice(devices[i]);
  for (auto& loop : loops_) loop->Start();
}

void UpgradeServer::Stop() {
  // Makes a second call do nothing, such as the destructor's after an explicit Stop. The flag is
  // set before the wake-ups; a loop woken earlier would find it unset and go back to sleep.
  if (stop_.exchange(true)) return;
  for (auto& loop : loops_) loop->Wake();
  for (auto& loop : loops_) loop->Join();
  loops_.clear();
  for (auto& d : devices_)
    if (d) d->listen.reset();
}

// Judges one whole request and fills c.answer, without sending anything itself. Status 0 is
// success, 1 a refusal set by the behaviour, 2 data out of place or of a bad length, 3 more data
// than announced, 4 an end that does not fit the transfer and 5 an unknown code.
void UpgradeServer::Take(Connection& c) {
  Device& device = *c.device;
  const std::uint8_t* frame = c.frame;
  const std::uint16_t code = ReadLe16(frame + 4);
  const std::uint32_t length = ReadLe32(frame + 12);
  std::uint32_t status = 0;
  UpgradeBehaviour b;
  bool rebooting = false;
  bool vanishing = false;
  std::string record;
  {
    std::lock_guard<std::mutex> lock(device.mutex);
    // A copy taken under the lock, so the answer built after unlocking follows the same settings
    // as the check, even if a control line comes in between.
    b = device.behaviour;
    UpgradeStats& s = device.stats;
    ++s.frames;
    switch (code) {
      case 101:
        // A refused start leaves an earlier transfer and its counters as they were.
        if (b.refuseStart) {
          status = 1;
          break;
        }
        s.announced = ReadLe32(frame + 16);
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
          // Works once: the setting is cleared so that the next transfer can get past this request
          // number.
          device.behaviour.vanishAtData = 0;
        } else if (!device.started || length == 0 || length > 1024) {
          status = 2;
        } else if (b.refuseDataAt != 0 && device.dataFrames == b.refuseDataAt) {
          status = 1;
        } else if (s.received + length > s.announced) {
          // With 2500 bytes announced, payloads of 1024, 1024 and 452 fit; one more byte ends up
          // here.
          status = 3;
        } else {
          // Only accepted payload reaches the digest and the byte count, so a refused request can
          // be sent again without spoiling either.
          s.digest = Fnv1a64(frame + 16, length, s.digest);
          // Goes on over several requests if the first ones are short, until 36 bytes are held.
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
        // A status of 4 leaves started as it is, so a client that ended too early can still send
        // the missing data and end again.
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
    // The line is put together under the lock, so its numbers belong to one moment, while the file
    // is written after unlocking. One loop serves a device, so lines in a device's file do not
    // mix.
    if (!recordDir_.empty()) {
      std::ostringstream line;
      char digest[17];
      std::snprintf(digest, sizeof digest, "%016llx", static_cast<unsigned long long>(s.digest));
      line << "{\"code\":" << code << ",\"payload_length\":" << length << ",\"announced\":" << s.announced
           << ",\"received\":" << s.received << ",\"digest\":\"" << digest << "\",\"status\":" << status
           << ",\"peer_port\":" << c.peerPort << ",\"seq\":" << ++seq_ << "}\n";
      record = line.str();
    }
  }
  if (!record.empty() && !vanishing)
    std::ofstream(recordDir_ + "/" + device.address + ".upgrade.jsonl", std::ios::app) << record;

  Connection::Answer& a = c.answer;
  // Clears what the previous request left behind, including the reply bytes, so fields not set
  // below go out as zero.
  a = Connection::Answer{};
  // Stall code 0 applies to every request, whereas 0 switches muting and closing off; hence the
  // different tests.
  a.stallMs = b.stallMs > 0 && (b.stallCode == 0 || b.stallCode == code) ? b.stallMs : 0;
  a.mute = b.muteCode != 0 && b.muteCode == code;
  a.closeMidReply = b.closeCode != 0 && b.closeCode == code;
  a.split = b.split;
  a.reboot = rebooting;
  a.keepVersion = b.keepVersion;
  a.rebootMs = b.rebootMs;
  a.vanish = vanishing;
  a.vanishMs = b.vanishMs;
  PutLe32(a.reply, b.bad == UpgradeBehaviour::BadReply::Magic ? 0x66ff66ffu : kMagic);
  // The reply code is the request's plus 1, so 101 is answered with 102. The deliberately wrong
  // one is plus 2, here 103.
  PutLe16(a.reply + 4, static_cast<std::uint16_t>(code + (b.bad == UpgradeBehaviour::BadReply::Code ? 2 : 1)));
  PutLe32(a.reply + 16, status);
}

void UpgradeServer::Reboot(Device& device, bool keepVersion) {
  std::string version;
  {
    std::lock_guard<std::mutex> lock(device.mutex);
    // The version text begins at byte 4 of the transfer and ends at the first zero byte or after
    // 32 characters, where the kept head ends.
    for (std::size_t i = 4; i < device.head.size() && device.head[i] != '\0'; ++i) version.push_back(device.head[i]);
  }
  fleet_.Update(device.index, [&](SimDevice& d) {
    if (!keepVersion) d.firmware = version;
    d.silent = true;
  });
}

void UpgradeServer::Rebooted(Device& device) {
  // Up again from 0 seconds, as after any reboot.
  const std::int64_t elapsed = fleet_.ElapsedSeconds();
  // If the fleet has run for 90 seconds the base becomes -90, and the sum of the two starts again
  // at 0.
  fleet_.Update(device.index, [elapsed](SimDevice& d) {
    d.silent = false;
    d.uptimeBase = -elapsed;
  });
}

// Changes nothing but the silence: firmware and uptime base stay, unlike in a reboot.
void UpgradeServer::Vanish(Device& device) {
  fleet_.Update(device.index, [](SimDevice& d) { d.silent = true; });
}

void UpgradeServer::Returned(Device& device) {
  fleet_.Update(device.index, [](SimDevice& d) { d.silent = false; });
}

// Gives 0 for a device without an upgrade service.
std::uint16_t UpgradeServer::Port(std::size_t index) const {
  return index < devices_.size() && devices_[index] ? devices_[index]->port : 0;
}

UpgradeStats UpgradeServer::Stats(std::size_t index) const {
  if (index >= devices_.size() || !devices_[index]) return {};
  std::lock_guard<std::mutex> lock(devices_[index]->mutex);
  return devices_[index]->stats;
}

// Runs on the control thread while the loops serve. A verb without the up- prefix gets an empty
// answer so that the caller can try elsewhere; one with the prefix is always answered here, if
// only with an error.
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
  // Locks one device at a time, so with "all" a request may be served between two changes. A new
  // setting counts from the next request that Take handles.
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
      // The number counts from the last accepted start. The refused request itself is counted, so
      // sending it again makes it number n + 1, which passes.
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
    // A stall of 0 ms switches stalling off, since Take stalls only for a positive time.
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
    // "any" is refused because it parses to 0, which would silently mean off.
    if (on.empty() || on == "any" || !ParseCode(on, &code))
      return "error up-close takes start, data, end, abort or off";
    return change([&](UpgradeBehaviour& b) { b.closeCode = code; });
  }
  if (verb == "up-mute") {
    std::string on;
    in >> on;
    std::uint16_t code = 0;
    if (on == "off") return change([](UpgradeBehaviour& b) { b.muteCode = 0; });
    // Refused for the same reason as in up-close: code 0 is how muting is switched off.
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
  // Returns to the settings that new devices start with; statistics and a running transfer are not
  // touched.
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
