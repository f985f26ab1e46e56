#include "app/channel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "app/events.h"

namespace kesto {
namespace {

std::size_t length_of(const std::string& text) {
  return text.size();
}

// A bounded channel of texts weighed by their length: waiting sends stop at 10 bytes, sends that
// never wait may go 5 bytes further.
std::pair<Channel<std::string>::Sender, Channel<std::string>::Receiver> bounded() {
  return Channel<std::string>::create_bounded(ChannelLimit{.limit = 10, .headroom = 5}, length_of);
}

// Yields until `count` senders wait for room: a handshake, not a timeout.
void until_waiting(const Channel<std::string>::Receiver& rx, std::size_t count) {
  while (rx.waiting_senders() != count) std::this_thread::yield();
}

std::vector<std::string> drain(Channel<std::string>::Receiver& rx) {
  std::vector<std::string> taken;
  while (auto value = rx.try_receive()) taken.push_back(*value);
  return taken;
}

TEST(Channel, UnboundedSendsNeverWaitAndStopAtClose) {
  auto [tx, rx] = Channel<std::string>::create();
  for (int i = 0; i < 1000; ++i) ASSERT_TRUE(tx.send(std::string(1000, 'x')));
  EXPECT_TRUE(tx.try_send("last"));
  EXPECT_EQ(drain(rx).size(), 1001u);
  rx.close();
  EXPECT_FALSE(tx.send("dropped"));
  EXPECT_FALSE(tx.try_send("dropped"));
  EXPECT_EQ(rx.try_receive(), std::nullopt);
}

TEST(Channel, BoundedSendWaitsWhenFullAndResumesWhenDrained) {
  auto [tx, rx] = bounded();
  ASSERT_TRUE(tx.send("aaaaaa"));  // 6 of 10
  std::atomic<bool> sent = false;
  std::thread sender([&, tx = tx] {
    EXPECT_TRUE(tx.send("bbbbbb"));  // 12 would be over the limit
    sent = true;
  });
  until_waiting(rx, 1);
  EXPECT_FALSE(sent);
  EXPECT_EQ(rx.try_receive(), "aaaaaa");
  sender.join();
  EXPECT_TRUE(sent);
  EXPECT_EQ(drain(rx), std::vector<std::string>{"bbbbbb"});
}

TEST(Channel, AValueHeavierThanTheLimitPassesAlone) {
  auto [tx, rx] = bounded();
  ASSERT_TRUE(tx.send(std::string(50, 'h')));
  std::thread sender([tx = tx] { EXPECT_TRUE(tx.send("x")); });
  until_waiting(rx, 1);
  EXPECT_EQ(rx.try_receive(), std::string(50, 'h'));
  sender.join();
  EXPECT_EQ(drain(rx), std::vector<std::string>{"x"});
}

TEST(Channel, WaitingSendersGoInTheOrderTheyCame) {
  auto [tx, rx] = bounded();
  ASSERT_TRUE(tx.send("0123456"));  // 7 of 10
  std::thread first([tx = tx] { EXPECT_TRUE(tx.send("first.")); });
  until_waiting(rx, 1);
  // Would fit now (10 of 10), but must not pass the sender that waits.
  std::thread second([tx = tx] { EXPECT_TRUE(tx.send("2nd")); });
  until_waiting(rx, 2);
  EXPECT_EQ(rx.try_receive(), "0123456");
  first.join();
  second.join();
  EXPECT_EQ(drain(rx), (std::vector<std::string>{"first.", "2nd"}));
}

TEST(Channel, CloseWakesEveryWaitingSenderAndDropsTheirValues) {
  auto [tx, rx] = bounded();
  ASSERT_TRUE(tx.send("0123456789"));
  std::vector<std::thread> senders;
  for (int i = 0; i < 3; ++i) senders.emplace_back([tx = tx] { EXPECT_FALSE(tx.send("late")); });
  until_waiting(rx, 3);
  rx.close();
  for (auto& sender : senders) sender.join();
  EXPECT_EQ(rx.waiting_senders(), 0u);
  // What was queued before the close can still be taken; nothing after it.
  EXPECT_EQ(drain(rx), std::vector<std::string>{"0123456789"});
  EXPECT_FALSE(tx.send("after"));
}

TEST(Channel, ReleasingTheReceiverWakesWaitingSenders) {
  auto [tx, rx] = bounded();
  ASSERT_TRUE(tx.send("0123456789"));
  std::optional<Channel<std::string>::Receiver> receiver(std::move(rx));
  std::thread sender([tx = tx] { EXPECT_FALSE(tx.send("late")); });
  until_waiting(*receiver, 1);
  receiver.reset();
  sender.join();
}

TEST(Channel, TrySendNeverWaitsUsesTheHeadroomThenDrops) {
  auto [tx, rx] = bounded();
  ASSERT_TRUE(tx.send("0123456789"));  // 10: the limit
  EXPECT_TRUE(tx.try_send("abcde"));   // 15: the headroom
  EXPECT_FALSE(tx.try_send("f"));      // 16: dropped
  EXPECT_EQ(drain(rx), (std::vector<std::string>{"0123456789", "abcde"}));
  EXPECT_TRUE(tx.try_send(std::string(40, 'x')));  // alone it passes whatever its weight
}

TEST(Channel, ServerEventsWeighTheirTexts) {
  using namespace server_event;
  const std::size_t empty = event_weight(Log{});
  EXPECT_EQ(event_weight(Log{std::string(1000, 'x')}), empty + 1000);
  EXPECT_EQ(event_weight(FileStarted{"abc", "photo", 1}), empty + 8);
  // Every name of a summary is a string of its own.
  EXPECT_EQ(event_weight(Summary{{"a", "bc"}, 0, 2}), empty + 2 * sizeof(std::string) + 3);
}

}  // namespace
}  // namespace kesto
