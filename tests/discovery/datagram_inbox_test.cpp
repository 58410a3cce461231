// The inbox alone: what a reader takes from a socket is bounded by the room left.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>

#include <vector>

#include "discovery/datagram_inbox.h"
#include "platform/unique_fd.h"

namespace {

// A reader takes no more than the room left; the rest stays queued in the socket, in
// order, for when the update worker has made room. A datagram longer than a reply
// buffer keeps its first bytes.
TEST(DatagramInbox, ReaderTakesOnlyTheRoomLeftAndTheSocketKeepsTheRest) {
  int pair[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK, 0, pair), 0);
  const unique_fd in(pair[0]), out(pair[1]);
  for (std::uint8_t i = 0; i < 7; ++i) {
    const std::vector<std::uint8_t> d(i == 1 ? 3000 : 100, i);
    ASSERT_EQ(send(out.get(), d.data(), d.size(), 0), static_cast<ssize_t>(d.size()));
  }
  DatagramInbox inbox(4);
  DatagramInbox::Reader reader(inbox);
  reader.Drain(in.get());
  EXPECT_EQ(inbox.Size(), 4u);
  EXPECT_TRUE(inbox.Full());

  std::vector<DatagramInbox::Datagram> taken;
  inbox.Take(taken, 2, DatagramInbox::Clock::now());
  ASSERT_EQ(taken.size(), 2u);
  EXPECT_EQ(taken[0].bytes, std::vector<std::uint8_t>(100, 0));
  EXPECT_EQ(taken[1].bytes, std::vector<std::uint8_t>(kReplyBufferSize, 1));

  reader.Drain(in.get());
  EXPECT_EQ(inbox.Size(), 4u);
  inbox.Take(taken, 10, DatagramInbox::Clock::now());
  ASSERT_EQ(taken.size(), 6u);
  for (std::uint8_t i = 2; i < 6; ++i) EXPECT_EQ(taken[i].bytes.at(0), i);
  std::uint8_t last[200];
  EXPECT_EQ(recv(in.get(), last, sizeof last, 0), 100);  // the seventh waited in the socket
  EXPECT_EQ(last[0], 6);
}

// Each datagram says whether it came from this PC: only then may a device's reply
// claim a loopback address as its own.
TEST(DatagramInbox, DatagramsFromLoopbackAreMarked) {
  const unique_fd in(socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0));
  const unique_fd out(socket(AF_INET, SOCK_DGRAM, 0));
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(0x7F000001u);
  ASSERT_EQ(bind(in.get(), reinterpret_cast<const sockaddr*>(&at), sizeof at), 0);
  socklen_t length = sizeof at;
  ASSERT_EQ(getsockname(in.get(), reinterpret_cast<sockaddr*>(&at), &length), 0);
  ASSERT_EQ(sendto(out.get(), "x", 1, 0, reinterpret_cast<const sockaddr*>(&at), sizeof at), 1);
  DatagramInbox inbox;
  DatagramInbox::Reader reader(inbox);
  reader.Drain(in.get());
  std::vector<DatagramInbox::Datagram> taken;
  inbox.Take(taken, 1, DatagramInbox::Clock::now());
  ASSERT_EQ(taken.size(), 1u);
  EXPECT_TRUE(taken[0].fromLoopback);
}

}  // namespace
