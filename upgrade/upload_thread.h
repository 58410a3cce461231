#pragma once
// One device's firmware transfer: a worker thread of its own that connects to TCP port
// 4321 of the device and sends the package in frames, one request and one reply at a
// time. The window thread only sets requests and reads progress; the worker does all
// network and file work.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

#include "platform/unique_fd.h"
#include "platform/workers.h"
#include "upgrade/upload_frame.h"

struct UploadTimeouts {
  // A device that stopped answering would keep its worker, and so cancel and restart,
  // waiting for ever; these bound every wait. The end reply comes only after the
  // device has written its flash, so it gets far more room.
  std::chrono::milliseconds connect{5000};
  std::chrono::milliseconds reply{10000};
  std::chrono::milliseconds endReply{120000};
  std::chrono::milliseconds turnPause{1};
  std::chrono::milliseconds idleWake{1000};
  // The caller's pause after a new worker was created.
  std::chrono::milliseconds afterCreate{100};
  // How long a closing program waits for the abort reply of a running transfer.
  std::chrono::milliseconds shutdownAbort{1000};
};

// EndUnanswered: the program stopped after the end request went out and before the
// device answered it; the device had the whole package and may be writing its flash.
enum class UploadState { None, Running, Completed, Failed, Cancelled, EndUnanswered };
// Where a failed transfer stopped.
enum class UploadStage {
  None,
  Connect,
  OpenPackage,
  NotRegular,
  PackageTooLarge,
  Start,
  Data,
  ReadPackage,
  End,
  SizeChanged
};

struct UploadProgress {
  std::uint32_t bytesSent = 0;
  std::uint32_t packageLength = 0;
  std::string version;  // bytes as in the package
  UploadState state = UploadState::None;
  UploadStage failedAt = UploadStage::None;
  upgrade::ReplyCheck check = upgrade::ReplyCheck::Ok;
  bool timedOut = false;
  std::uint32_t failedAtByte = 0;  // offset of the refused data request's first byte
  std::string error;               // the system's text for a connect, open or read failure
  std::uint64_t transfers = 0;     // transfers begun so far
  // The requests of this transfer that were answered, and the time from sending each
  // to its whole reply: what the device and the network take, without the pauses.
  std::uint64_t replies = 0;
  std::chrono::nanoseconds replyTime{0};
};

// bytes sent x 100 / length without overflow; 0 for an empty package.
int UploadPercent(std::uint32_t bytesSent, std::uint32_t packageLength);

class UploadThread {
 public:
  // Called on the worker, once, after a transfer failed because its package (`path`)
  // could not be read (the abort request is out, the state is Failed); `text` is the
  // system's description. It must not block.
  using ReadErrorHandler = std::function<void(const std::string& path, const std::string& text)>;

  // The worker is lent by `workers`, which must outlive this object.
  UploadThread(std::string deviceKey, Workers& workers, UploadTimeouts timeouts = {},
               std::uint16_t port = upgrade::kUpgradePort);
  ~UploadThread();  // Stop()
  UploadThread(const UploadThread&) = delete;
  UploadThread& operator=(const UploadThread&) = delete;

  // -1 when either text is empty or the worker cannot be created; 0 otherwise. A
  // running transfer is dropped (abort request) and begun again from 0. Does not
  // pause after creating the worker: see CreatedWorker.
  int Upgrade(const std::string& address, const std::string& packagePath);
  // An active transfer is aborted at the worker's next turn; otherwise nothing. Once
  // the end request is out the transfer is finished, and what the device answers
  // stands.
  void Cancel();
  UploadProgress Progress() const;
  // Lock-free reads for the window's timer.
  std::uint32_t BytesSent() const { return bytesSent_.load(); }
  std::uint32_t PackageLength() const { return packageLength_.load(); }
  bool HasWorker() const;
  bool Active() const;

  void SetReadErrorHandler(ReadErrorHandler handler);
  // Called on the worker once each transfer has ended (completed, failed, cancelled;
  // not one replaced by a restart), before the worker waits for the next; it must not
  // block nor destroy this object.
  void SetEndHandler(std::function<void()> handler);
  // Ends the worker: a running transfer gets an abort request and the worker is
  // joined; one whose end request is out gets none and ends as EndUnanswered. Every
  // wait of the worker checks the request at least every 50 ms, and a wait for an
  // abort's reply lasts at most shutdownAbort from the request, so this returns
  // within about shutdownAbort.
  void Stop();
  void RequestStop();  // the first half of Stop, so many workers can end together
  const std::string& Key() const { return key_; }

 private:
  enum class End { Completed, Failed, Cancelled, Restarting };
  void Run();
  void Turn();
  // Counts this worker's transfer among those running (or no longer).
  void Count(bool running);
  // The pause at the end of every turn: turnPause from now, or from the arrival of
  // the reply of the turn's data request when it was paced (see Exchange).
  void Pause();
  void SetSlack();
  void AbortNow(std::chrono::milliseconds limit);
  bool Connect(std::string& error);
  bool StartStep();
  void DataStep();
  void ReadFailed(const std::string& text);
  // Returns how the transfer really ended: a cancel or restart that came during the
  // step wins over a failure.
  End Finish(End how);
  // A cancel taken: counts back to 0, no connection, idle. Called with the lock held.
  void EndCancelled();
  // True when the failure stands (not cut short by Stop, not overtaken by a cancel).
  bool Fail(UploadStage stage, upgrade::ReplyCheck check = upgrade::ReplyCheck::Ok);
  // One request and its whole reply. `paced`: the data request of a turn, whose pause
  // then starts at the reply's arrival (as the kernel stamped it) and is mostly spent
  // before the reply is read.
  upgrade::ReplyCheck Exchange(std::uint16_t expected, std::chrono::milliseconds limit, bool paced = false);
  // Receives the rest of the reply frame; `arrived` is when its last byte came.
  upgrade::ReplyCheck Receive(std::chrono::steady_clock::time_point& deadline, bool interruptible,
                              std::chrono::steady_clock::time_point& arrived);
  // Before each blocking send or receive: false when the wait is over (a stop, unless
  // an abort's reply is awaited; the deadline passed), else the socket's limit for the
  // call (`option`, last set to `current`) is made the rest of the wait or one slice.
  bool Bound(int option, std::chrono::microseconds& current, std::chrono::steady_clock::time_point& deadline,
             bool interruptible);
  // Waits for the connection (nonblocking until then); false on a stop or the deadline.
  bool Wait(short events, std::chrono::steady_clock::time_point deadline);
  void CloseAll();
  void BeginOutcome();  // under the lock

  const std::string key_;
  const UploadTimeouts timeouts_;
  const std::uint16_t port_;

  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::string address_;
  std::string path_;
  bool active_ = false;
  bool restart_ = false;
  bool openNeeded_ = false;
  bool abort_ = false;
  bool workerCreated_ = false;
  bool endSent_ = false;  // the end request of this transfer is out
  std::string version_;
  UploadProgress outcome_;  // state and failure detail; counts live in the atomics
  ReadErrorHandler readError_;
  std::function<void()> ended_;
  std::uint64_t toldTransfers_ = 0;  // the last transfer whose end was told

  std::atomic<bool> stopping_{false};
  // Steady-clock time after which a closing program no longer waits for an abort reply.
  std::atomic<std::chrono::steady_clock::rep> stopDeadline_{0};
  std::atomic<std::uint32_t> bytesSent_{0};
  std::atomic<std::uint32_t> packageLength_{0};
  std::atomic<std::uint64_t> replies_{0};
  std::atomic<std::int64_t> replyNs_{0};
  Workers& workers_;
  std::uint64_t worker_ = 0;  // its ticket

  // Worker only.
  unique_fd socket_;
  unique_fd package_;
  bool timedOut_ = false;
  bool counted_ = false;
  unsigned long slack_ = 0;                 // timer slack of the worker thread, ns, as last set
  std::chrono::microseconds sendLimit_{0};  // SO_SNDTIMEO as last set
  std::chrono::microseconds recvLimit_{0};  // SO_RCVTIMEO as last set
  bool paced_ = false;                      // this turn's pause ends at pauseEnd_
  std::chrono::steady_clock::time_point pauseEnd_{};
  std::chrono::nanoseconds lastRoundTrip_{0};  // of the last paced request
  upgrade::Frame send_{};
  upgrade::Frame receive_{};
};
