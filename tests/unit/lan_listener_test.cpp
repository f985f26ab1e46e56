#include "lan/lan_listener.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "lan/connection_table.h"
#include "lan/line_throttle.h"
#include "support/connected_pair.h"
#include "support/memory_stream.h"
#include "support/temp_dir.h"
#include "transfer/frames.h"
#include "transfer/sha256.h"
#include "transfer/wire_json.h"

namespace kesto {
namespace {

using namespace std::chrono_literals;
using testing::connected_pair;
using testing::TempDir;

// How long a test waits for something that should happen at once; reaching
// it means the listener never did what was expected.
constexpr auto PATIENCE = 10s;

// The listener's events, which the test thread can wait for; events come from
// the listener's and the sessions' threads. A session may still send its last
// events after the test has ended: what its sink touches is shared with it.
class ListenerEvents {
 public:
  ListenerEvents() : channel_(Channel<ServerEvent>::create()), wake_(std::make_shared<Wake>()) {}

  EventSink sink() {
    return EventSink(channel_.first, UiHandle([wake = wake_] {
                       std::lock_guard guard(wake->lock);
                       wake->arrived.notify_all();
                     }));
  }

  // Waits until the log lines so far satisfy `done`; false when they never do.
  bool wait_for_logs(const std::function<bool(const std::vector<std::string>&)>& done) {
    std::unique_lock guard(wake_->lock);
    const auto deadline = std::chrono::steady_clock::now() + PATIENCE;
    for (;;) {
      while (auto event = channel_.second.try_receive()) {
        if (auto* line = std::get_if<server_event::Log>(&*event)) logs_.push_back(line->line);
      }
      if (done(logs_)) return true;
      if (wake_->arrived.wait_until(guard, deadline) == std::cv_status::timeout) {
        return done(logs_);
      }
    }
  }

  // Waits until `count` lines start with `prefix`.
  bool wait_for_lines(const std::string& prefix, std::size_t count) {
    return wait_for_logs([&](const auto& lines) { return count_lines(lines, prefix) >= count; });
  }

  std::vector<std::string> logs() {
    wait_for_logs([](const auto&) { return true; });
    std::lock_guard guard(wake_->lock);
    return logs_;
  }

  static std::size_t count_lines(const std::vector<std::string>& lines, const std::string& prefix) {
    std::size_t count = 0;
    for (const auto& line : lines) count += line.starts_with(prefix) ? 1 : 0;
    return count;
  }
  std::size_t count(const std::string& prefix) { return count_lines(logs(), prefix); }

 private:
  struct Wake {
    std::mutex lock;
    std::condition_variable arrived;
  };
  std::pair<Channel<ServerEvent>::Sender, Channel<ServerEvent>::Receiver> channel_;
  std::shared_ptr<Wake> wake_;
  std::vector<std::string> logs_;
};

// The accept loop on a loopback port of its own, on a thread of its own,
// stopped when the test ends.
class RunningListener {
 public:
  RunningListener(ListenerLimits limits, EventSink sink, std::shared_ptr<SharedSettings> shared,
                  std::shared_ptr<SessionRegistry> sessions) {
    auto socket = platform::listen_tcp(0, 128, platform::ListenOn::Loopback);
    if (!socket) throw std::runtime_error("listen: " + socket.error());
    socket_ = std::move(*socket);
    const std::string address = socket_.local_address().value_or(":0");
    port_ = static_cast<std::uint16_t>(std::stoi(address.substr(address.rfind(':') + 1)));
    thread_ = std::jthread([this, limits, sink = std::move(sink), shared = std::move(shared),
                            sessions = std::move(sessions)](std::stop_token stop) {
      accept_connections(socket_, sink, shared, sessions, limits, std::move(stop));
    });
  }
  RunningListener(const RunningListener&) = delete;
  RunningListener& operator=(const RunningListener&) = delete;
  ~RunningListener() {
    thread_.request_stop();
    (void)platform::connect_tcp("127.0.0.1", port_);  // wakes the accept
    thread_.join();
  }

  std::uint16_t port() const { return port_; }

 private:
  platform::Socket socket_;
  std::uint16_t port_ = 0;
  std::jthread thread_;
};

// A connection seen as a byte stream, without owning it.
class SocketView final : public ByteStream {
 public:
  explicit SocketView(platform::Socket& socket) : socket_(socket) {}
  Result<std::size_t> read_some(std::span<char> out) override { return socket_.receive_some(out); }
  Result<void> write_all(std::string_view bytes) override { return socket_.send_all(bytes); }
  Result<void> flush() override { return {}; }
  void cancel() override {}
  void close() override {}

 private:
  platform::Socket& socket_;
};

// One sender, speaking the protocol over a real connection.
class Client {
 public:
  explicit Client(std::uint16_t port) {
    auto socket = platform::connect_tcp("127.0.0.1", port);
    if (!socket) throw std::runtime_error("connect: " + socket.error());
    socket_ = std::move(*socket);
  }

  Result<void> send_raw(std::string_view bytes) { return socket_.send_all(bytes); }
  Result<void> send(const Json& message) { return write_frame(stream_, message); }
  // The type of the next answer, or the failure that came instead.
  Result<std::string> answer_type() {
    auto answer = read_frame(stream_);
    if (!answer) return failure(answer.error());
    return string_member(*answer, "t").value_or("");
  }
  Result<std::string> hello() {
    if (auto sent = send({{"t", "HELLO"}, {"device", "iPhone"}}); !sent) return failure(sent.error());
    return answer_type();
  }
  Result<std::string> send_file(const std::string& name, const std::string& content) {
    if (auto sent = send({{"t", "FILE"}, {"name", name}, {"size", content.size()}}); !sent) {
      return failure(sent.error());
    }
    if (auto ready = answer_type(); !ready || *ready != "READY") return ready;
    if (auto sent = send_raw(content); !sent) return failure(sent.error());
    if (auto sent = send({{"t", "VERIFY"}, {"sha256", sha256_hex(content)}}); !sent)
      return failure(sent.error());
    return answer_type();
  }
  // Whether the receiver has closed the connection: the next read ends the
  // stream or fails, within the test's patience.
  bool closed_by_receiver() {
    auto ready = socket_.wait_readable(std::chrono::duration_cast<std::chrono::milliseconds>(PATIENCE));
    if (!ready) return true;
    if (!*ready) return false;
    char byte = 0;
    auto got = socket_.receive_some(std::span<char>(&byte, 1));
    return !got || *got == 0;
  }

 private:
  platform::Socket socket_;
  SocketView stream_{socket_};
};

// Connects again and again, with `between_tries` after each refusal, until a
// connection is welcomed, which then stores one file.
::testing::AssertionResult served_once_admitted(std::uint16_t port, const std::string& file,
                                                const std::function<void()>& between_tries) {
  const auto deadline = std::chrono::steady_clock::now() + PATIENCE;
  while (std::chrono::steady_clock::now() < deadline) {
    Client newcomer(port);
    if (newcomer.hello() == "WELCOME") {
      const auto result = newcomer.send_file(file, "content");
      if (result == "RESULT") return ::testing::AssertionSuccess();
      return ::testing::AssertionFailure() << "admitted, then " << (result ? *result : result.error());
    }
    between_tries();
    std::this_thread::sleep_for(10ms);
  }
  return ::testing::AssertionFailure() << "never admitted";
}

class LanListener : public ::testing::Test {
 protected:
  LanListener() : shared_(std::make_shared<SharedSettings>(folder_ / "inbox", "Studio")) {}

  std::unique_ptr<RunningListener> start(ListenerLimits limits) {
    return std::make_unique<RunningListener>(limits, events_.sink(), shared_, sessions_);
  }

  TempDir folder_;
  std::shared_ptr<SharedSettings> shared_;
  std::shared_ptr<SessionRegistry> sessions_ = std::make_shared<SessionRegistry>();
  ListenerEvents events_;
};

struct SilentOpening {
  const char* label;
  std::string bytes;  // what the connection sends before it goes quiet
};

TEST_F(LanListener, AConnectionThatHasNotSaidHelloInTimeIsClosedWhileAPromptSenderGoesOn) {
  const std::string hello = testing::message_frame({{"t", "HELLO"}, {"device", "iPhone"}});
  const std::vector<SilentOpening> cases = {
      {"nothing at all", ""},
      {"only a length", hello.substr(0, 4)},
      {"half a HELLO", hello.substr(0, hello.size() / 2)},
  };
  ListenerLimits limits;
  limits.hello_timeout = 300ms;
  auto listener = start(limits);
  for (const auto& opening : cases) {
    SCOPED_TRACE(opening.label);
    const std::size_t timeouts_before = events_.count("Session error: no HELLO within 300 ms");
    // The prompt sender connects first, so its own deadline passes before
    // the silent one's does: it outlives a deadline when the silent one is closed.
    Client prompt(listener->port());
    ASSERT_EQ(prompt.hello(), "WELCOME");
    Client silent(listener->port());
    ASSERT_TRUE(silent.send_raw(opening.bytes));

    EXPECT_TRUE(silent.closed_by_receiver());
    ASSERT_TRUE(events_.wait_for_lines("Session error: no HELLO within 300 ms", timeouts_before + 1));
    EXPECT_EQ(prompt.send_file(std::string("after ") + opening.label + ".txt", "content"), "RESULT");
    ASSERT_TRUE(prompt.send({{"t", "BYE"}}));
  }
  EXPECT_EQ(events_.count("Session error: no HELLO within"), cases.size());
  EXPECT_EQ(events_.count("Session error:"), cases.size());
}

TEST_F(LanListener, AtTheCapAFurtherConnectionIsRefusedAndOneIsServedOnceAnotherCloses) {
  ListenerLimits limits;
  limits.table.max_connections = 2;
  auto listener = start(limits);
  Client first(listener->port());
  Client second(listener->port());
  ASSERT_EQ(first.hello(), "WELCOME");
  ASSERT_EQ(second.hello(), "WELCOME");

  Client refused(listener->port());
  EXPECT_TRUE(refused.closed_by_receiver());
  ASSERT_TRUE(events_.wait_for_lines("Connection from 127.0.0.1:", 3));
  const auto refusal = [](const std::string& line) {
    return line.starts_with("Connection from 127.0.0.1:") &&
           line.ends_with(" refused: 2 connections already open");
  };
  const auto lines = events_.logs();
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(), refusal), 1) << ::testing::PrintToString(lines);
  EXPECT_EQ(second.send_file("still served.txt", "content"), "RESULT");

  ASSERT_TRUE(first.send({{"t", "BYE"}}));
  EXPECT_TRUE(first.closed_by_receiver());
  // The slot is given back when the connection's thread has finished with
  // it, a moment after the session ends: a newcomer may still meet the cap
  // until then, and never after.
  EXPECT_TRUE(served_once_admitted(listener->port(), "after a close.txt", [] {}));
}

TEST_F(LanListener, AtTheCapANewcomerTakesThePlaceOfTheOldestConnectionThatHasNotSaidHello) {
  const std::string hello = testing::message_frame({{"t", "HELLO"}, {"device", "iPhone"}});
  const std::vector<SilentOpening> cases = {
      {"nothing at all", ""},
      {"half a HELLO", hello.substr(0, hello.size() / 2)},
  };
  ListenerLimits limits;
  limits.table.max_connections = 2;
  // Far beyond the test's patience: a sender served at all was not waiting
  // for a silent connection's deadline.
  limits.hello_timeout = 1h;
  for (const auto& opening : cases) {
    SCOPED_TRACE(opening.label);
    const std::size_t connections_before = events_.count("Connection from ");
    const std::size_t evictions_before =
        events_.count("Session error: closed to make room for a new connection");
    auto listener = start(limits);
    Client oldest(listener->port());
    ASSERT_TRUE(oldest.send_raw(opening.bytes));
    ASSERT_TRUE(events_.wait_for_lines("Connection from ", connections_before + 1));
    Client younger(listener->port());
    ASSERT_TRUE(events_.wait_for_lines("Connection from ", connections_before + 2));

    Client sender(listener->port());
    ASSERT_EQ(sender.hello(), "WELCOME");
    EXPECT_EQ(sender.send_file(std::string("past ") + opening.label + ".txt", "content"), "RESULT");
    EXPECT_TRUE(oldest.closed_by_receiver());
    ASSERT_TRUE(events_.wait_for_lines("Session error: closed to make room for a new connection",
                                       evictions_before + 1));
    // The younger silent connection kept its place: it is served when it speaks.
    ASSERT_EQ(younger.hello(), "WELCOME");
    EXPECT_EQ(younger.send_file(std::string("late ") + opening.label + ".txt", "content"), "RESULT");
    ASSERT_TRUE(sender.send({{"t", "BYE"}}));
    ASSERT_TRUE(younger.send({{"t", "BYE"}}));
  }
  EXPECT_EQ(events_.count("Session error: closed to make room for a new connection"), cases.size());
  EXPECT_EQ(events_.count("Session error:"), cases.size());
}

TEST_F(LanListener, AtTheCapWithEverySessionPastHelloANewcomerIsRefusedAndTheSessionsFinish) {
  ListenerLimits limits;
  limits.table.max_connections = 2;
  auto listener = start(limits);
  const std::string content(64 * 1024, 'k');
  std::vector<std::unique_ptr<Client>> senders;
  for (int i = 0; i < 2; ++i) {
    senders.push_back(std::make_unique<Client>(listener->port()));
    auto& sender = *senders.back();
    ASSERT_EQ(sender.hello(), "WELCOME");
    ASSERT_TRUE(sender.send(
        {{"t", "FILE"}, {"name", "half " + std::to_string(i) + ".bin"}, {"size", content.size()}}));
    ASSERT_EQ(sender.answer_type(), "READY");
    ASSERT_TRUE(sender.send_raw(std::string_view(content).substr(0, content.size() / 2)));
  }

  Client newcomer(listener->port());
  EXPECT_TRUE(newcomer.closed_by_receiver());
  ASSERT_TRUE(events_.wait_for_lines("Connection from 127.0.0.1:", 3));
  const auto lines = events_.logs();
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& line) {
                            return line.ends_with(" refused: 2 connections already open");
                          }),
            1)
      << ::testing::PrintToString(lines);

  for (auto& sender : senders) {
    ASSERT_TRUE(sender->send_raw(std::string_view(content).substr(content.size() / 2)));
    ASSERT_TRUE(sender->send({{"t", "VERIFY"}, {"sha256", sha256_hex(content)}}));
    EXPECT_EQ(sender->answer_type(), "RESULT");
    ASSERT_TRUE(sender->send({{"t", "BYE"}}));
  }
  EXPECT_EQ(events_.count("Session error:"), 0u) << ::testing::PrintToString(events_.logs());
}

TEST_F(LanListener, RefusalsInABurstMakeOneLogLine) {
  ListenerLimits limits;
  limits.table.max_connections = 1;
  limits.repeated_line_interval = 1h;
  auto listener = start(limits);
  Client holder(listener->port());
  ASSERT_EQ(holder.hello(), "WELCOME");

  constexpr int BURST = 20;
  for (int i = 0; i < BURST; ++i) {
    Client refused(listener->port());
    ASSERT_TRUE(refused.closed_by_receiver()) << "connection " << i;
  }
  // A refusal is logged, or held back, before its connection is closed.
  const auto lines = events_.logs();
  std::size_t refusals = 0;
  for (const auto& line : lines) refusals += line.ends_with(" refused: 1 connections already open") ? 1 : 0;
  EXPECT_EQ(refusals, 1u) << ::testing::PrintToString(lines);
}

TEST_F(LanListener, ASessionWhosePeerSendsNothingForTheIdleTimeoutIsClosedAndLeavesNoPartialFile) {
  ListenerLimits limits;
  limits.idle_timeout = 300ms;
  auto listener = start(limits);
  struct Stall {
    const char* label;
    bool inside_a_file;
  };
  for (const Stall stall : {Stall{"between files", false}, Stall{"inside a file", true}}) {
    SCOPED_TRACE(stall.label);
    const std::size_t before = events_.count("Session error: the sender sent nothing for 300 ms");
    Client sender(listener->port());
    ASSERT_EQ(sender.hello(), "WELCOME");
    if (stall.inside_a_file) {
      ASSERT_TRUE(sender.send({{"t", "FILE"}, {"name", "stalled.bin"}, {"size", 1000}}));
      ASSERT_EQ(sender.answer_type(), "READY");
      ASSERT_TRUE(sender.send_raw(std::string(400, 's')));
    }
    EXPECT_TRUE(sender.closed_by_receiver());
    ASSERT_TRUE(events_.wait_for_lines("Session error: the sender sent nothing for 300 ms", before + 1));
  }
  EXPECT_FALSE(std::filesystem::exists(folder_.path() / "inbox" / "stalled.bin.part"));
  EXPECT_EQ(events_.count("Session error:"), 2u) << ::testing::PrintToString(events_.logs());
}

TEST_F(LanListener, ASlowSenderWhoseBytesKeepComingIsNeverCut) {
  ListenerLimits limits;
  limits.idle_timeout = 300ms;
  auto listener = start(limits);
  Client sender(listener->port());
  ASSERT_EQ(sender.hello(), "WELCOME");
  // Ten pieces 100 ms apart: the whole file takes three idle timeouts, and
  // no gap comes near one.
  const std::string content(1000, 'm');
  ASSERT_TRUE(sender.send({{"t", "FILE"}, {"name", "slow.bin"}, {"size", content.size()}}));
  ASSERT_EQ(sender.answer_type(), "READY");
  for (std::size_t at = 0; at < content.size(); at += 100) {
    ASSERT_TRUE(sender.send_raw(std::string_view(content).substr(at, 100)));
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_TRUE(sender.send({{"t", "VERIFY"}, {"sha256", sha256_hex(content)}}));
  EXPECT_EQ(sender.answer_type(), "RESULT");
  ASSERT_TRUE(sender.send({{"t", "BYE"}}));
  EXPECT_TRUE(sender.closed_by_receiver());
  EXPECT_EQ(events_.count("Session error:"), 0u) << ::testing::PrintToString(events_.logs());
}

TEST_F(LanListener, AtTheCapASessionSilentPastTheThresholdGivesWayToANewSender) {
  ListenerLimits limits;
  limits.table.max_connections = 2;
  limits.table.evictable_wait = 200ms;
  limits.idle_timeout = 1h;  // nobody is closed for silence alone here
  auto listener = start(limits);
  Client silent(listener->port());
  ASSERT_EQ(silent.hello(), "WELCOME");
  Client busy(listener->port());
  ASSERT_EQ(busy.hello(), "WELCOME");

  // The newcomer may come before the silent session has waited long enough,
  // and is then refused; it tries again as a phone's user would. Meanwhile the
  // busy session never waits as long as the silent one.
  EXPECT_TRUE(served_once_admitted(listener->port(), "in at last.txt",
                                   [&] { EXPECT_EQ(busy.send_file("busy.txt", "content"), "RESULT"); }));
  EXPECT_TRUE(silent.closed_by_receiver());
  ASSERT_TRUE(events_.wait_for_lines("Session error: closed to make room for a new connection", 1));
  EXPECT_EQ(busy.send_file("still here.txt", "content"), "RESULT");
}

TEST_F(LanListener, OneAddressBeyondItsShareIsRefusedWithItsOwnLine) {
  ListenerLimits limits;
  limits.table.max_per_address = 2;
  auto listener = start(limits);
  Client first(listener->port());
  Client second(listener->port());
  ASSERT_EQ(first.hello(), "WELCOME");
  ASSERT_EQ(second.hello(), "WELCOME");
  Client third(listener->port());
  EXPECT_TRUE(third.closed_by_receiver());
  ASSERT_TRUE(events_.wait_for_lines("Connection from 127.0.0.1:", 3));
  const auto lines = events_.logs();
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& line) {
                            return line.starts_with("Connection from 127.0.0.1:") &&
                                   line.ends_with(" refused: 2 connections already open from 127.0.0.1");
                          }),
            1)
      << ::testing::PrintToString(lines);
}

TEST_F(LanListener, EndingTheSessionsCutsOneInTheMiddleOfAFileAndLeavesNothingBehind) {
  auto listener = start(ListenerLimits{});
  Client sender(listener->port());
  ASSERT_EQ(sender.hello(), "WELCOME");
  ASSERT_TRUE(sender.send({{"t", "FILE"}, {"name", "cut.mov"}, {"size", 1 << 20}}));
  ASSERT_EQ(sender.answer_type(), "READY");
  ASSERT_TRUE(sender.send_raw(std::string(4096, 'c')));
  const auto part = folder_.path() / "inbox" / "cut.mov.part";
  const auto deadline = std::chrono::steady_clock::now() + PATIENCE;
  while (!std::filesystem::exists(part) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(std::filesystem::exists(part));

  EXPECT_TRUE(sessions_->end_all(2s));
  EXPECT_EQ(sessions_->running(), 0u);
  EXPECT_FALSE(std::filesystem::exists(part));
  EXPECT_TRUE(sender.closed_by_receiver());
  ASSERT_TRUE(events_.wait_for_lines("Session error: the receiver is closing", 1));

  // Sessions that begin afterwards end at once.
  Client late(listener->port());
  EXPECT_NE(late.hello(), "WELCOME");
  EXPECT_TRUE(late.closed_by_receiver());
}

// Whether the peer has ended the connection, within the test's patience.
bool ended(platform::Socket& socket) {
  auto ready = socket.wait_readable(std::chrono::duration_cast<std::chrono::milliseconds>(PATIENCE));
  if (!ready || !*ready) return false;
  char byte = 0;
  auto got = socket.receive_some(std::span<char>(&byte, 1));
  return got && *got == 0;
}

ConnectionTable::Limits table_limits(std::size_t max_connections, std::size_t max_per_address = 16,
                                     ConnectionTable::Clock::duration evictable_wait = 1h) {
  return {.max_connections = max_connections,
          .max_per_address = max_per_address,
          .evictable_wait = evictable_wait};
}

// The admission, or nothing when the table refused; a test drops it to end the connection.
std::optional<ConnectionTable::Admission> admit(ConnectionTable& table, const std::string& address) {
  auto admission = table.admit(address);
  if (!admission) return std::nullopt;
  return std::move(*admission);
}

TEST(ConnectionTable, EvictsTheOldestConnectionStillWaitingForHelloAndRefusesWhenNoneIs) {
  ConnectionTable table(table_limits(2));
  auto hello_said = admit(table, "10.0.0.1");
  auto oldest_silent = admit(table, "10.0.0.2");
  ASSERT_TRUE(hello_said && oldest_silent);
  EXPECT_FALSE(hello_said->evicted_another || oldest_silent->evicted_another);
  hello_said->place.said_hello();

  // The connection that said HELLO is older, but only a silent one gives way.
  auto second_silent = admit(table, "10.0.0.3");
  ASSERT_TRUE(second_silent);
  EXPECT_TRUE(second_silent->evicted_another);
  EXPECT_TRUE(oldest_silent->place.evicted());
  EXPECT_FALSE(hello_said->place.evicted());
  EXPECT_FALSE(second_silent->place.evicted());

  // Evicted before its thread had the socket in hand: the socket is shut
  // down as soon as it does.
  auto pair = connected_pair();
  oldest_silent->place.watch(pair.ours);
  EXPECT_TRUE(ended(pair.theirs));

  // Evicted while watched: shut down by the admission itself.
  auto watched = connected_pair();
  second_silent->place.watch(watched.ours);
  auto third = admit(table, "10.0.0.4");
  ASSERT_TRUE(third);
  EXPECT_TRUE(second_silent->place.evicted());
  EXPECT_TRUE(ended(watched.theirs));

  // Every open connection past HELLO and none waiting long: a newcomer is
  // refused until one ends.
  third->place.said_hello();
  EXPECT_EQ(table.admit("10.0.0.5"), std::unexpected(ConnectionTable::Refusal::Full));
  oldest_silent.reset();
  second_silent.reset();
  // Evicted places were handed over already.
  EXPECT_EQ(table.admit("10.0.0.5"), std::unexpected(ConnectionTable::Refusal::Full));
  hello_said.reset();
  auto after_an_end = admit(table, "10.0.0.5");
  ASSERT_TRUE(after_an_end);
  EXPECT_FALSE(after_an_end->evicted_another);
}

TEST(ConnectionTable, AtTheCapASessionWaitingForItsPeerPastTheThresholdGivesWayLongestWaitFirst) {
  // Any wait counts as long enough here: which one goes is the point.
  ConnectionTable table(table_limits(3, 16, ConnectionTable::Clock::duration::zero()));
  auto busy = admit(table, "10.0.0.1");
  auto waiting_first = admit(table, "10.0.0.2");
  auto waiting_second = admit(table, "10.0.0.3");
  ASSERT_TRUE(busy && waiting_first && waiting_second);
  for (auto* admission : {&busy, &waiting_first, &waiting_second}) (*admission)->place.said_hello();
  waiting_first->place.begin_wait();
  std::this_thread::sleep_for(2ms);  // two distinct starts on any clock
  waiting_second->place.begin_wait();

  auto newcomer = admit(table, "10.0.0.4");
  ASSERT_TRUE(newcomer);
  EXPECT_TRUE(newcomer->evicted_another);
  EXPECT_TRUE(waiting_first->place.evicted());
  EXPECT_FALSE(waiting_second->place.evicted());

  // A wait that has ended no longer counts; a session that never waited never gives way.
  waiting_second->place.end_wait();
  newcomer->place.said_hello();
  EXPECT_EQ(table.admit("10.0.0.5"), std::unexpected(ConnectionTable::Refusal::Full));
  EXPECT_FALSE(busy->place.evicted());
}

TEST(ConnectionTable, AWaitShorterThanTheThresholdKeepsItsPlace) {
  ConnectionTable table(table_limits(1, 16, 1h));
  auto session = admit(table, "10.0.0.1");
  ASSERT_TRUE(session);
  session->place.said_hello();
  session->place.begin_wait();
  EXPECT_EQ(table.admit("10.0.0.2"), std::unexpected(ConnectionTable::Refusal::Full));
  EXPECT_FALSE(session->place.evicted());
}

TEST(ConnectionTable, OneAddressHoldsAtMostItsShareOfPlaces) {
  ConnectionTable table(table_limits(8, 2));
  auto first = admit(table, "10.0.0.1");
  auto second = admit(table, "10.0.0.1");
  ASSERT_TRUE(first && second);
  EXPECT_EQ(table.admit("10.0.0.1"), std::unexpected(ConnectionTable::Refusal::AddressFull));
  auto other = admit(table, "10.0.0.2");
  ASSERT_TRUE(other);
  EXPECT_FALSE(other->evicted_another);
  EXPECT_EQ(table.open(), 3u);

  // A place given back, by an end or an eviction, counts for its address again.
  first.reset();
  auto again = admit(table, "10.0.0.1");
  ASSERT_TRUE(again);
  EXPECT_EQ(table.admit("10.0.0.1"), std::unexpected(ConnectionTable::Refusal::AddressFull));
}

struct ThrottleStep {
  int at_ms;
  std::optional<std::string> logged;
};

TEST(LineThrottle, LetsOneLinePerIntervalThroughAndCountsTheRest) {
  const std::vector<ThrottleStep> steps = {
      {0, "line"},          {1, std::nullopt},
      {999, std::nullopt},  {1000, "line (2 similar lines held back)"},
      {1500, std::nullopt}, {2000, "line (1 similar line held back)"},
      {5000, "line"},
  };
  LineThrottle throttle(1s);
  const auto start = LineThrottle::Clock::now();
  for (const auto& step : steps) {
    SCOPED_TRACE(step.at_ms);
    EXPECT_EQ(throttle.pass("line", start + std::chrono::milliseconds(step.at_ms)), step.logged);
  }
}

}  // namespace
}  // namespace kesto
