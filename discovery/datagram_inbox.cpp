#include "discovery/datagram_inbox.h"

#include <algorithm>
#include <cstring>

void DatagramInbox::Open() {
  std::lock_guard<std::mutex> lock(mutex_);
  queue_.clear();
  closed_ = false;
}

void DatagramInbox::Close() {
  {
    // Set under the mutex: a waiter that has just found closed_ false would otherwise miss the
    // notification and sleep on.
    std::lock_guard<std::mutex> lock(mutex_);
    closed_ = true;
  }
  ready_.notify_all();
  space_.notify_all();
}

std::size_t DatagramInbox::Size() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return queue_.size();
}

bool DatagramInbox::Full() const { return Room() == 0; }

std::size_t DatagramInbox::Room() const {
  std::lock_guard<std::mutex> lock(mutex_);
  // Two readers can overshoot: with 8202 queued of 8192, the smaller value makes this 0 instead of
  // a wrapped, huge size.
  return capacity_ - std::min(queue_.size(), capacity_);
}

void DatagramInbox::WaitForRoom(const Clock::time_point* deadline) {
  std::unique_lock<std::mutex> lock(mutex_);
  auto room = [this] { return closed_ || queue_.size() < capacity_; };
  if (deadline) space_.wait_until(lock, *deadline, room);
  else space_.wait(lock, room);
}

void DatagramInbox::Take(std::vector<Datagram>& out, std::size_t max, Clock::time_point until) {
  bool took = false;
  {
    std::unique_lock<std::mutex> lock(mutex_);
    ready_.wait_until(lock, until, [this] { return closed_ || !queue_.empty(); });
    for (std::size_t n = 0; n < max && !queue_.empty(); ++n) {
      out.push_back(std::move(queue_.front()));
      queue_.pop_front();
      took = true;
    }
  }
  if (took) space_.notify_all();
}

DatagramInbox::Reader::Reader(DatagramInbox& inbox) : inbox_(inbox), data_(kBatch * kReplyBufferSize) {}

void DatagramInbox::Reader::Drain(int fd) {
  for (;;) {
    const std::size_t room = inbox_.Room();
    if (room == 0) return;
    const unsigned want = static_cast<unsigned>(std::min<std::size_t>(kBatch, room));
    for (unsigned i = 0; i < want; ++i) {
      iov_[i].iov_base = data_.data() + i * kReplyBufferSize;
      iov_[i].iov_len = kReplyBufferSize;  // longer datagrams are cut here
      std::memset(&msgs_[i], 0, sizeof msgs_[i]);
      msgs_[i].msg_hdr.msg_iov = &iov_[i];
      msgs_[i].msg_hdr.msg_iovlen = 1;
      msgs_[i].msg_hdr.msg_name = &senders_[i];
      msgs_[i].msg_hdr.msg_namelen = sizeof senders_[i];
    }
    const int got = recvmmsg(fd, msgs_, want, MSG_DONTWAIT, nullptr);
    if (got <= 0) return;  // empty, or an error report from an earlier send
    {
      std::lock_guard<std::mutex> lock(inbox_.mutex_);
      for (int i = 0; i < got; ++i) {
        const auto* start = data_.data() + static_cast<std::size_t>(i) * kReplyBufferSize;
        const bool loopback = msgs_[i].msg_hdr.msg_namelen >= sizeof(sockaddr_in) &&
                              senders_[i].sin_family == AF_INET && ntohl(senders_[i].sin_addr.s_addr) >> 24 == 127;
        inbox_.queue_.push_back(
            {std::vector<std::uint8_t>(start, start + std::min<std::size_t>(msgs_[i].msg_len, kReplyBufferSize)),
             loopback});
      }
    }
    inbox_.ready_.notify_one();
    if (static_cast<unsigned>(got) < want) return;
  }
}
