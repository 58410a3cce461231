#pragma once
// Datagrams read but not yet turned into table changes, oldest first. The probe and
// listen workers fill it straight from their sockets; the update worker empties it.
// Its bound keeps a flood in the kernel's receive queues, which drop what they cannot
// hold, rather than in our memory: a reader takes no more than there is room for.
#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <vector>

#include "discovery/device_record.h"

// Datagrams read but not yet handled, at most (two readers at once may pass it by
// less than one read batch each); beyond it the kernel queues drop.
constexpr std::size_t kInboxCapacity = 8192;

class DatagramInbox {
 public:
  using Clock = std::chrono::steady_clock;
  struct Datagram {
    std::vector<std::uint8_t> bytes;
    bool fromLoopback = false;  // sent from a 127.0.0.0/8 address: by this PC itself
  };

  explicit DatagramInbox(std::size_t capacity = kInboxCapacity) : capacity_(capacity) {}

  // Empties the inbox and lets waits wait again.
  void Open();
  // Ends every wait, now and until Open, so that a stopping worker is not held.
  void Close();

  std::size_t Size() const;
  bool Full() const;
  // Returns once there is room, the inbox is closed, or `deadline` has passed (none:
  // no limit).
  void WaitForRoom(const Clock::time_point* deadline);
  // Waits until a datagram is queued, the inbox is closed, or `until` has passed;
  // then moves up to `max` of them, oldest first, to the end of `out`.
  void Take(std::vector<Datagram>& out, std::size_t max, Clock::time_point until);

  // Reads sockets into an inbox: one per reading thread, with its buffers.
  class Reader {
   public:
    explicit Reader(DatagramInbox& inbox);
    // Moves what `fd` holds into the inbox, as far as there is room, without
    // blocking. A datagram longer than kReplyBufferSize keeps its first bytes only.
    void Drain(int fd);

   private:
    static constexpr unsigned kBatch = 64;  // datagrams per system call
    DatagramInbox& inbox_;
    std::vector<std::uint8_t> data_;
    mmsghdr msgs_[kBatch];
    iovec iov_[kBatch];
    sockaddr_in senders_[kBatch];
  };

 private:
  std::size_t Room() const;

  const std::size_t capacity_;
  mutable std::mutex mutex_;
  std::condition_variable ready_;  // something to take, or closed
  std::condition_variable space_;  // room to read into, or closed
  std::deque<Datagram> queue_;
  bool closed_ = false;
};
