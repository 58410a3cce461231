// The command servers of many devices in one process: they share one thread that
// takes their connections, which must neither hold a fleet's stop up nor starve a
// device that serves its most exchanges at once.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "command/command_client.h"
#include "sim/command_server.h"

namespace {

std::string EndpointOf(const CommandServer& s) {
  return "http://" + s.Address() + ":" + std::to_string(s.Port()) + "/Service";
}

bool Answers(const CommandServer& s) {
  CommandClient client(EndpointOf(s).c_str());
  std::unique_ptr<char[]> reply;
  int length = 0;
  client.GetSdCardInfo(&reply, &length);
  return length > 0;
}

}  // namespace

TEST(CommandFleet, ThreeThousandServersStopWithinASecond) {
  std::vector<std::unique_ptr<CommandServer>> fleet;
  for (int i = 0; i < 3000; ++i) {
    fleet.push_back(
        std::make_unique<CommandServer>("127.78." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1), 0));
    ASSERT_EQ(fleet.back()->Start(), 0) << i;
  }
  EXPECT_TRUE(Answers(*fleet.front()));
  EXPECT_TRUE(Answers(*fleet.back()));
  // Those left serve on after others stopped.
  const auto start = std::chrono::steady_clock::now();
  for (std::size_t i = 0; i + 1 < fleet.size(); ++i) fleet[i]->Stop();
  EXPECT_TRUE(Answers(*fleet.back()));
  fleet.clear();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
}

TEST(CommandFleet, ADeviceAtItsMostExchangesTakesTheNextOnceOneEnds) {
  CommandServer device("127.78.20.1", 0);
  device.SetMisbehaviour(Misbehaviour::Late);
  device.SetLateDelay(std::chrono::seconds(3));
  ASSERT_EQ(device.Start(), 0);
  constexpr int kMost = 64;
  std::vector<std::future<void>> held;
  for (int i = 0; i < kMost; ++i)
    held.push_back(std::async(std::launch::async, [&] {
      CommandClient client(EndpointOf(device).c_str());
      client.RebootDevice();
    }));
  for (int i = 0; i < 500 && device.Received().size() < kMost; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(device.Received().size(), static_cast<std::size_t>(kMost));
  device.SetMisbehaviour(Misbehaviour::None);
  auto next = std::async(std::launch::async, [&] { return Answers(device); });
  // Connected, but not taken while every exchange is busy.
  EXPECT_EQ(next.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
  EXPECT_EQ(device.Received().size(), static_cast<std::size_t>(kMost));
  EXPECT_TRUE(next.get());
  for (auto& h : held) h.get();
  EXPECT_EQ(device.Received().size(), static_cast<std::size_t>(kMost + 1));
}
