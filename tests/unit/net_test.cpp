#include "platform/net.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "support/connected_pair.h"

namespace kesto {
namespace {

using namespace std::chrono_literals;
using testing::connected_pair;

// Far beyond the waits under test: reaching it means a wait never ended.
constexpr auto PATIENCE = 10s;

TEST(SocketWaits, AReceiveGetsWhatArrivesAndGivesUpWhenNothingDoes) {
  auto pair = connected_pair();
  ASSERT_TRUE(pair.theirs.send_all("abc"));
  std::string out(8, '\0');
  auto got = pair.ours.receive_within(out, 1s);
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(*got, std::optional<std::size_t>(3));

  const auto started = std::chrono::steady_clock::now();
  got = pair.ours.receive_within(out, 200ms);
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(*got, std::nullopt) << "nothing came";
  EXPECT_GE(std::chrono::steady_clock::now() - started, 150ms);

  // A wait of its own for every call: the next one with a longer limit still gets its bytes.
  ASSERT_TRUE(pair.theirs.send_all("d"));
  got = pair.ours.receive_within(out, PATIENCE);
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(*got, std::optional<std::size_t>(1));

  pair.theirs.close();
  got = pair.ours.receive_within(out, PATIENCE);
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(*got, std::optional<std::size_t>(0)) << "the end of the stream";
}

TEST(SocketWaits, AShutdownFromAnotherThreadEndsAWaitingReceiveAtOnce) {
  auto pair = connected_pair();
  std::jthread stopper([&pair] {
    std::this_thread::sleep_for(100ms);
    (void)pair.ours.shutdown();
  });
  std::string out(8, '\0');
  const auto started = std::chrono::steady_clock::now();
  auto got = pair.ours.receive_within(out, PATIENCE);
  EXPECT_LT(std::chrono::steady_clock::now() - started, PATIENCE / 2);
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(*got, std::optional<std::size_t>(0));
}

TEST(SocketWaits, ASendGivesUpWhenThePeerTakesNothing) {
  auto pair = connected_pair();
  // More than the system buffers on both sides hold, never read.
  const std::string flood(64 << 20, 'f');
  auto sent = pair.ours.send_all_within(flood, 300ms);
  ASSERT_TRUE(sent) << sent.error();
  EXPECT_FALSE(*sent);

  // A peer that reads lets a send through.
  auto other = connected_pair();
  std::jthread reader([&other] {
    std::string in(1 << 16, '\0');
    for (std::size_t total = 0; total < (4u << 20);) {
      auto got = other.theirs.receive_some(in);
      if (!got || *got == 0) return;
      total += *got;
    }
  });
  sent = other.ours.send_all_within(std::string(4 << 20, 'r'), PATIENCE);
  ASSERT_TRUE(sent) << sent.error();
  EXPECT_TRUE(*sent);
}

}  // namespace
}  // namespace kesto
