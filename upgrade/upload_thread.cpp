#include "upgrade/upload_thread.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>

#include "upgrade/upload_package.h"

using namespace upgrade;
using Clock = std::chrono::steady_clock;

namespace {

// Longest single sleep of a wait, so that a closing program is never kept long.
constexpr std::chrono::milliseconds kSlice{50};

// Transfers under way in the process, as their workers count themselves.
std::atomic<int> g_running{0};

// The cores the program may run on.
int Cores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  return sched_getaffinity(0, sizeof set, &set) == 0 ? std::max(1, CPU_COUNT(&set)) : 1;
}

}  // namespace

int UploadPercent(std::uint32_t bytesSent, std::uint32_t packageLength) {
  if (packageLength == 0) return 0;
  return static_cast<int>(static_cast<std::uint64_t>(bytesSent) * 100 / packageLength);
}

UploadThread::UploadThread(std::string deviceKey, Workers& workers, UploadTimeouts timeouts, std::uint16_t port)
    : key_(std::move(deviceKey)), timeouts_(timeouts), port_(port), workers_(workers) {}

UploadThread::~UploadThread() { Stop(); }

int UploadThread::Upgrade(const std::string& address, const std::string& packagePath) {
  if (address.empty() || packagePath.empty()) return -1;
  std::unique_lock<std::mutex> lock(mutex_);
  address_ = address;
  path_ = packagePath;
  if (!workerCreated_) {
    active_ = true;
    openNeeded_ = true;
    BeginOutcome();
    worker_ = workers_.Launch([this] { Run(); });
    if (worker_ == 0) {
      active_ = false;
      openNeeded_ = false;
      outcome_.state = UploadState::None;
      --outcome_.transfers;  // it never began
      return -1;
    }
    workerCreated_ = true;
    return 0;
  }
  if (active_) {
    restart_ = true;
  } else {
    openNeeded_ = true;
    active_ = true;
    BeginOutcome();
  }
  lock.unlock();
  wake_.notify_all();
  return 0;
}

void UploadThread::BeginOutcome() {
  // A new transfer starts with no failure detail of the last one.
  endSent_ = false;
  const std::uint64_t transfers = outcome_.transfers + 1;
  outcome_ = UploadProgress{};
  outcome_.state = UploadState::Running;
  outcome_.transfers = transfers;
}

void UploadThread::Cancel() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (active_ && !endSent_) abort_ = true;
}

UploadProgress UploadThread::Progress() const {
  std::lock_guard<std::mutex> lock(mutex_);
  UploadProgress p = outcome_;
  p.version = version_;
  p.bytesSent = bytesSent_.load();
  p.packageLength = packageLength_.load();
  p.replies = replies_.load();
  p.replyTime = std::chrono::nanoseconds(replyNs_.load());
  return p;
}

bool UploadThread::HasWorker() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return workerCreated_;
}

bool UploadThread::Active() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return active_;
}

void UploadThread::SetReadErrorHandler(ReadErrorHandler handler) {
  std::lock_guard<std::mutex> lock(mutex_);
  readError_ = std::move(handler);
}

void UploadThread::SetEndHandler(std::function<void()> handler) {
  std::lock_guard<std::mutex> lock(mutex_);
  ended_ = std::move(handler);
}

void UploadThread::RequestStop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!stopping_) {
      stopDeadline_ = (Clock::now() + timeouts_.shutdownAbort).time_since_epoch().count();
      stopping_ = true;
    }
  }
  wake_.notify_all();
}

void UploadThread::Stop() {
  RequestStop();
  workers_.Join(worker_);
}

void UploadThread::Run() {
  while (!stopping_) Turn();
  Count(false);
  bool endSent = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    endSent = endSent_;
  }
  // The device should not be left waiting for the rest of a package; one that has
  // the whole package is not told to drop it.
  if (socket_.ok() && !endSent) AbortNow(timeouts_.shutdownAbort);
  CloseAll();
  std::lock_guard<std::mutex> lock(mutex_);
  if (active_) {
    active_ = false;
    outcome_.state = endSent ? UploadState::EndUnanswered : UploadState::Cancelled;
  }
}

void UploadThread::Turn() {
  std::unique_lock<std::mutex> lock(mutex_);
  if (!active_) {
    Count(false);
    if (ended_ && toldTransfers_ != outcome_.transfers && outcome_.state != UploadState::None) {
      toldTransfers_ = outcome_.transfers;
      const std::function<void()> told = ended_;
      lock.unlock();
      told();
      return;
    }
    wake_.wait_for(lock, timeouts_.idleWake, [this] { return active_ || stopping_.load(); });
    return;
  }
  Count(true);
  if (abort_) {
    lock.unlock();
    if (socket_.ok()) AbortNow(timeouts_.reply);
    CloseAll();
    lock.lock();
    EndCancelled();
    return;
  }
  const bool restart = restart_;
  if (restart) {
    restart_ = false;
    openNeeded_ = true;
    BeginOutcome();
  }
  const bool open = openNeeded_;
  lock.unlock();

  if (restart) {
    if (socket_.ok()) AbortNow(timeouts_.reply);
    package_.reset();
  }
  if (open) {
    std::string error;
    if (!Connect(error)) {
      {
        std::lock_guard<std::mutex> l(mutex_);
        outcome_.error = error;
      }
      Fail(UploadStage::Connect);
      return;
    }
    if (!StartStep()) return;
  }
  DataStep();
  Pause();
}

void UploadThread::Count(bool running) {
  if (running == counted_) return;
  counted_ = running;
  if (running) ++g_running;
  else --g_running;
}

void UploadThread::SetSlack() {
  // Every turn's pause is a timer of its own, and with many transfers to a core their
  // expiries are many interrupts, which cost far more than the pause itself in a
  // virtual machine. A slack of a microsecond per running transfer and core, at most
  // the kernel's default of 50 us, lets the kernel end nearby pauses together where
  // they crowd, while a few transfers still pause 1 ms to the microsecond.
  static const int cores = Cores();
  const unsigned long slack = 1000UL * static_cast<unsigned long>(std::clamp(g_running.load() / cores, 1, 50));
  if (slack != slack_) {
    prctl(PR_SET_TIMERSLACK, slack, 0UL, 0UL, 0UL);
    slack_ = slack;
  }
}

void UploadThread::Pause() {
  SetSlack();
  // Mostly over already: it began when the reply arrived.
  std::this_thread::sleep_until(paced_ ? pauseEnd_ : Clock::now() + timeouts_.turnPause);
  paced_ = false;
}

bool UploadThread::Connect(std::string& error) {
  std::string address;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    address = address_;
  }
  socket_.reset();
  // A dotted IPv4 address only: nothing the device table holds is ever looked up.
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port_);
  if (address.empty() || inet_pton(AF_INET, address.c_str(), &to.sin_addr) != 1) {
    error = "not an IPv4 address: " + address;
    return false;
  }
  socket_.reset(socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!socket_.ok()) {
    error = std::strerror(errno);
    return false;
  }
  const int one = 1;
  setsockopt(socket_.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  // When each reply arrived, so that a turn's pause can run while the device answers.
  setsockopt(socket_.get(), SOL_SOCKET, SO_TIMESTAMPNS, &one, sizeof one);
  lastRoundTrip_ = std::chrono::nanoseconds::zero();
  timedOut_ = false;
  if (connect(socket_.get(), reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
    if (errno != EINPROGRESS) {
      error = std::strerror(errno);
      return false;
    }
    if (!Wait(POLLOUT, Clock::now() + timeouts_.connect)) {
      error = timedOut_ ? "no answer in time" : "cancelled";
      return false;
    }
    int soError = 0;
    socklen_t len = sizeof soError;
    getsockopt(socket_.get(), SOL_SOCKET, SO_ERROR, &soError, &len);
    if (soError != 0) {
      error = std::strerror(soError);
      return false;
    }
  }
  // From here on the socket blocks, each call for at most a slice: a blocking receive
  // of the whole reply is one system call a frame where waiting and reading were two.
  fcntl(socket_.get(), F_SETFL, fcntl(socket_.get(), F_GETFL) & ~O_NONBLOCK);
  sendLimit_ = recvLimit_ = std::chrono::microseconds::zero();
  return true;
}

bool UploadThread::StartStep() {
  std::string path;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    path = path_;
  }
  bytesSent_ = 0;
  replies_ = 0;
  replyNs_ = 0;
  OpenedPackage package = OpenPackage(path);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    version_ = package.version;
    outcome_.error = package.reason;
  }
  switch (package.error) {
    case PackageError::None: break;
    case PackageError::CannotOpen: Fail(UploadStage::OpenPackage); return false;
    case PackageError::NotRegular: Fail(UploadStage::NotRegular); return false;
    // The start request carries a 32-bit length; a larger package would be announced
    // short and its tail sent past the announced end.
    case PackageError::TooLarge: Fail(UploadStage::PackageTooLarge); return false;
  }
  package_ = std::move(package.fd);
  packageLength_ = static_cast<std::uint32_t>(package.size);
  BuildStart(send_, packageLength_);
  const ReplyCheck check = Exchange(kCodeStart + 1, timeouts_.reply);
  if (check != ReplyCheck::Ok) {
    Fail(UploadStage::Start, check);
    return false;
  }
  bytesSent_ = 0;
  std::lock_guard<std::mutex> lock(mutex_);
  openNeeded_ = false;
  return true;
}

void UploadThread::DataStep() {
  const std::uint32_t length = packageLength_.load();
  const std::uint32_t offset = bytesSent_.load();
  // The length announced is held to: never more is sent, and one byte past it is read
  // only to learn whether the package grew meanwhile.
  const std::size_t want = offset < length ? std::min<std::size_t>(kMaxData, length - offset) : 1;
  const ssize_t n = read(package_.get(), send_.data() + kHeaderSize, want);
  if (n < 0) {
    if (errno != EINTR) ReadFailed(std::strerror(errno));
    return;
  }
  if (offset < length && n > 0) {
    std::fill(send_.begin() + kHeaderSize + n, send_.end(), 0);
    bytesSent_ = offset + static_cast<std::uint32_t>(n);
    BuildDataHeader(send_, static_cast<std::uint32_t>(n));
    const ReplyCheck check = Exchange(kCodeData + 1, timeouts_.reply, true);
    if (check != ReplyCheck::Ok) {
      {
        std::lock_guard<std::mutex> lock(mutex_);
        outcome_.failedAtByte = offset;
      }
      Fail(UploadStage::Data, check);
    }
    return;
  }
  if (offset < length || n > 0) {
    // Shorter or longer than announced.
    AbortNow(timeouts_.reply);
    Fail(UploadStage::SizeChanged);
    return;
  }
  {
    // A cancel or restart that came before the end request is still carried out; one
    // that comes after it finds the transfer finished.
    std::lock_guard<std::mutex> lock(mutex_);
    if (abort_ || restart_) return;
    endSent_ = true;
  }
  BuildHeader(send_, kCodeEnd, 0);
  const ReplyCheck check = Exchange(kCodeEnd + 1, timeouts_.endReply);
  if (check != ReplyCheck::Ok) {
    Fail(UploadStage::End, check);
    return;
  }
  Finish(End::Completed);
}

void UploadThread::ReadFailed(const std::string& text) {
  ReadErrorHandler handler;
  std::string path;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    outcome_.error = text;
    handler = readError_;
    path = path_;
  }
  // A lasting error (a stick pulled, a share gone) would fail every read again: the
  // transfer ends here, and the device is told so.
  AbortNow(timeouts_.reply);
  if (Fail(UploadStage::ReadPackage) && handler) handler(path, text);
}

void UploadThread::AbortNow(std::chrono::milliseconds limit) {
  BuildHeader(send_, kCodeAbort, 0);
  // The outcome does not matter, nor does its time-out count against the transfer. A
  // stop request does not end this wait at once (a closing program sends exactly this
  // abort) but bounds it to shutdownAbort.
  Exchange(kCodeAbort + 1, limit);
  timedOut_ = false;
}

bool UploadThread::Fail(UploadStage stage, ReplyCheck check) {
  // A wait cut short by Stop is no failure of the device: the connection stays open
  // for the closing abort request.
  if (stopping_) return false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    outcome_.failedAt = stage;
    outcome_.check = check;
    outcome_.timedOut = timedOut_;
  }
  return Finish(End::Failed) == End::Failed;
}

void UploadThread::EndCancelled() {
  abort_ = false;
  restart_ = false;
  openNeeded_ = true;
  bytesSent_ = 0;
  packageLength_ = 0;
  active_ = false;
  outcome_.state = UploadState::Cancelled;
}

UploadThread::End UploadThread::Finish(End how) {
  CloseAll();
  std::lock_guard<std::mutex> lock(mutex_);
  endSent_ = false;
  if (abort_) {
    // A cancel that came while the step waited on a device: honour it now instead of
    // leaving it to swallow the next start. (None comes once the end request is out.)
    EndCancelled();
    return End::Cancelled;
  }
  if (restart_) {
    // Likewise a restart: it begins at the next turn.
    return End::Restarting;
  }
  active_ = false;
  openNeeded_ = true;
  outcome_.state = how == End::Completed ? UploadState::Completed : UploadState::Failed;
  return how;
}

ReplyCheck UploadThread::Exchange(std::uint16_t expected, std::chrono::milliseconds limit, bool paced) {
  timedOut_ = false;
  if (!socket_.ok()) return ReplyCheck::SendFailed;
  const auto sent = Clock::now();
  auto deadline = sent + limit;
  const bool interruptible = expected != kCodeAbort + 1;
  std::size_t done = 0;
  while (done < kFrameSize) {
    if (!Bound(SO_SNDTIMEO, sendLimit_, deadline, interruptible)) return ReplyCheck::SendFailed;
    const ssize_t n = send(socket_.get(), send_.data() + done, kFrameSize - done, MSG_NOSIGNAL);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) continue;
    return ReplyCheck::SendFailed;
  }
  if (paced && timeouts_.turnPause.count() > 0) {
    // Waiting for the reply and then pausing were two wake-ups a frame, each dear in
    // a virtual machine; one sleep as long as the pause and the last round trip ends
    // mostly after both. The pause still ends no sooner than turnPause after this
    // reply arrived. A device slow to answer is given its whole last round trip (one
    // slice at most, so that a stop is still seen in time): woken before its reply,
    // the worker would wait for the reply and then pause again.
    SetSlack();
    const auto lastTrip = std::min<Clock::duration>(lastRoundTrip_, kSlice);
    std::this_thread::sleep_until(std::min(deadline, sent + timeouts_.turnPause + lastTrip));
  }
  Clock::time_point arrived;
  const ReplyCheck received = Receive(deadline, interruptible, arrived);
  if (received != ReplyCheck::Ok) return received;
  arrived = std::max(arrived, sent);
  replyNs_ += std::chrono::duration_cast<std::chrono::nanoseconds>(arrived - sent).count();
  ++replies_;
  if (paced) {
    lastRoundTrip_ = arrived - sent;
    pauseEnd_ = arrived + timeouts_.turnPause;
    paced_ = true;
  }
  return CheckReply(receive_, expected);
}

ReplyCheck UploadThread::Receive(Clock::time_point& deadline, bool interruptible, Clock::time_point& arrived) {
  std::size_t done = 0;
  timespec stamp{};
  bool stamped = false;
  while (done < kFrameSize) {
    if (!Bound(SO_RCVTIMEO, recvLimit_, deadline, interruptible)) return ReplyCheck::ReceiveFailed;
    iovec part{receive_.data() + done, kFrameSize - done};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(timespec))];
    msghdr message{};
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    const ssize_t n = recvmsg(socket_.get(), &message, MSG_WAITALL);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
      for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS && c->cmsg_len >= CMSG_LEN(sizeof stamp)) {
          std::memcpy(&stamp, CMSG_DATA(c), sizeof stamp);
          stamped = true;
        }
      }
      continue;
    }
    if (n == 0) return ReplyCheck::ClosedEarly;
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
    return ReplyCheck::ReceiveFailed;
  }
  // The stamp is wall-clock time: only its age is used, never more than the wait.
  arrived = Clock::now();
  timespec wall{};
  if (stamped && clock_gettime(CLOCK_REALTIME, &wall) == 0) {
    const auto age =
        std::chrono::seconds(wall.tv_sec - stamp.tv_sec) + std::chrono::nanoseconds(wall.tv_nsec - stamp.tv_nsec);
    if (age > Clock::duration::zero()) arrived -= std::min<Clock::duration>(age, std::chrono::seconds(1));
  }
  return ReplyCheck::Ok;
}

bool UploadThread::Bound(int option, std::chrono::microseconds& current, Clock::time_point& deadline,
                         bool interruptible) {
  if (stopping_) {
    if (interruptible) return false;
    // The reply to an abort is not worth keeping a closing program.
    deadline = std::min(deadline, Clock::time_point(Clock::duration(stopDeadline_.load())));
  }
  const auto now = Clock::now();
  if (now >= deadline) {
    timedOut_ = true;
    return false;
  }
  const auto wait =
      std::min<std::chrono::microseconds>(std::chrono::ceil<std::chrono::microseconds>(deadline - now), kSlice);
  // Set only when it changes: near a deadline, and back to the slice afterwards.
  if (wait != current) {
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(wait.count() / 1000000);
    tv.tv_usec = static_cast<suseconds_t>(wait.count() % 1000000);
    setsockopt(socket_.get(), SOL_SOCKET, option, &tv, sizeof tv);
    current = wait;
  }
  return true;
}

bool UploadThread::Wait(short events, Clock::time_point deadline) {
  for (;;) {
    if (stopping_) return false;
    const auto now = Clock::now();
    if (now >= deadline) {
      timedOut_ = true;
      return false;
    }
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now) + std::chrono::milliseconds(1);
    pollfd p{socket_.get(), events, 0};
    const int r = poll(&p, 1, static_cast<int>(std::min(left, kSlice).count()));
    if (r > 0) return true;
    if (r < 0 && errno != EINTR) return true;  // the next call tells what went wrong
  }
}

void UploadThread::CloseAll() {
  socket_.reset();
  package_.reset();
}
