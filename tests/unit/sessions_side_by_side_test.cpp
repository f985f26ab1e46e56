// Everything that runs at once in a receiver, in one process: LAN sessions on
// threads of their own, an internet-mode attempt that receives through its
// tunnel, the window changing the settings, and one reader of both event
// channels. Under the thread sanitizer (the tsan preset) any unguarded access
// among them fails the run; in every build the files and events must all
// arrive, none mixed up or lost.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "headless/event_printer.h"
#include "relay/relay_worker.h"
#include "relay/tunnel.h"
#include "support/loopback_http_server.h"
#include "support/memory_stream.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "transfer/receive_session.h"
#include "transfer/sha256.h"
#include "transfer/wire_json.h"

namespace kesto {
namespace {

using testing::http_response;
using testing::HttpRequestSeen;
using testing::LoopbackHttpServer;
using testing::MemoryStream;
using testing::message_frame;
using testing::ScopedEnv;
using testing::TempDir;

constexpr int LAN_SESSIONS = 4;
constexpr int FILES_PER_SESSION = 3;
constexpr const char* PAIRING_CODE = "K7Q2XM";
// Every sender sends a file of this name: each copy must be kept under a name of its own.
constexpr const char* SHARED_NAME = "IMG_0001.HEIC";

std::string content_of(int sender, int index) {
  return std::string(static_cast<std::size_t>(20'000 + 997 * index), static_cast<char>('a' + sender)) +
         std::to_string(sender) + "/" + std::to_string(index);
}

std::string file_name(int index) {
  return index == 0 ? SHARED_NAME : "file-" + std::to_string(index) + ".bin";
}

// What one sender says, HELLO to BYE, as bytes on the wire.
std::string sender_script(const std::string& device, int sender) {
  std::string bytes = message_frame({{"t", "HELLO"}, {"device", device}, {"files", FILES_PER_SESSION}});
  for (int index = 0; index < FILES_PER_SESSION; ++index) {
    const std::string content = content_of(sender, index);
    bytes += message_frame(
        {{"t", "FILE"}, {"name", file_name(index)}, {"size", content.size()}, {"kind", "photo"}});
    bytes += content;
    bytes += message_frame({{"t", "VERIFY"}, {"sha256", sha256_hex(content)}});
  }
  return bytes + message_frame({{"t", "BYE"}});
}

// Collects what the phone's side of the tunnel sends.
class Outbox final : public RelayConnection {
 public:
  explicit Outbox(std::vector<std::string>& records) : records_(records) {}
  Result<void> send_binary(std::string_view bytes) override {
    records_.emplace_back(bytes);
    return {};
  }
  Result<RelayMessage> receive(std::size_t) override { return failure("the phone reads nothing here"); }
  void cancel() override {}
  void close() override {}

 private:
  std::vector<std::string>& records_;
};

// The relay as the receiver's worker sees it, with a phone behind it that
// joins, answers the key exchange and then sends its whole script through the
// tunnel without waiting for answers. Used by the worker's thread only.
class PhoneBehindRelay final : public RelayConnection {
 public:
  explicit PhoneBehindRelay(std::string script) : script_(std::move(script)) {}

  Result<void> send_binary(std::string_view bytes) override {
    if (!keys_) {
      if (bytes.size() != X25519_KEY_LENGTH) return failure("expected the receiver's key");
      auto keys = X25519KeyPair::generate();
      if (!keys) return failure(keys.error());
      keys_.emplace(std::move(*keys));
      PublicKey receiver_key{};
      std::memcpy(receiver_key.data(), bytes.data(), receiver_key.size());
      auto shared = keys_->shared_secret(receiver_key);
      if (!shared) return failure(shared.error());
      auto key = derive_session_key(*shared, PAIRING_CODE);
      if (!key) return failure(key.error());
      Tunnel phone(std::make_unique<Outbox>(records_), std::move(*key), PHONE_SIDE);
      if (auto written = phone.write_all(script_); !written) return written;
      if (auto flushed = phone.flush(); !flushed) return flushed;
    }
    return {};  // the receiver's answers are not read
  }

  Result<RelayMessage> receive(std::size_t) override {
    if (!joined_) {
      joined_ = true;
      return RelayMessage{RelayMessageKind::Text, R"({"t":"joined"})"};
    }
    if (!keys_) return failure("the phone's key was asked for before the receiver's was sent");
    if (!key_sent_) {
      key_sent_ = true;
      const auto& key = keys_->public_key();
      return RelayMessage{RelayMessageKind::Binary, std::string(key.begin(), key.end())};
    }
    if (next_record_ < records_.size())
      return RelayMessage{RelayMessageKind::Binary, records_[next_record_++]};
    return RelayMessage{RelayMessageKind::Close, {}};
  }

  void cancel() override {}
  void close() override {}

 private:
  std::string script_;
  std::optional<X25519KeyPair> keys_;
  std::vector<std::string> records_;
  std::size_t next_record_ = 0;
  bool joined_ = false;
  bool key_sent_ = false;
};

// Wakes the reader of the channels, as the window's repaint request or the headless printer's wakeup does.
class Wakeup {
 public:
  void notify() {
    {
      std::lock_guard guard(lock_);
      pending_ = true;
    }
    changed_.notify_one();
  }
  // Waits for a notice; true when every producer had finished before it was taken.
  bool wait(const std::atomic<int>& running) {
    std::unique_lock guard(lock_);
    changed_.wait(guard, [&] { return pending_ || running.load() == 0; });
    pending_ = false;
    return running.load() == 0;
  }

 private:
  std::mutex lock_;
  std::condition_variable changed_;
  bool pending_ = false;
};

TEST(SessionsSideBySide, LanSessionsTheRelayWorkerAndSettingsChangesShareTheReceiver) {
  const ScopedEnv key("KESTO_APP_KEY", "test_ak0123456789abcdef0123456789abcdef");
  LoopbackHttpServer service([](const HttpRequestSeen& request) {
    return request.request_line().find("/pair/new") != std::string::npos
               ? http_response(200, std::string(R"({"code":")") + PAIRING_CODE +
                                        R"(","expires_in":300,"session_id":"S1"})")
               : http_response(200, R"({"device_id":7,"token":"TOKEN"})");
  });
  const TempDir folder;
  const auto dest = folder.path() / "inbox";
  auto shared = std::make_shared<SharedSettings>(dest, "Desk");

  Wakeup wakeup;
  const UiHandle ui([&wakeup] { wakeup.notify(); });
  // Bounded and small, so that senders wait for the reader as they do without a window.
  auto [server_tx, server_rx] =
      Channel<ServerEvent>::create_bounded(ChannelLimit{.limit = 4096, .headroom = 1024}, event_weight);
  auto [relay_tx, relay_rx] = Channel<RelayEvent>::create();
  const EventSink sink(server_tx, ui);

  constexpr int PRODUCERS = LAN_SESSIONS + 2;  // the sessions, the relay worker, the settings changes
  std::atomic<int> running = PRODUCERS;
  auto finished = [&] {
    running.fetch_sub(1);
    wakeup.notify();
  };
  std::atomic<int> sessions_running = LAN_SESSIONS + 1;
  std::vector<Result<void>> lan_outcomes(LAN_SESSIONS);
  Result<void> relay_outcome;

  std::vector<std::thread> threads;
  for (int sender = 0; sender < LAN_SESSIONS; ++sender) {
    threads.emplace_back([&, sender] {
      auto stream =
          std::make_unique<MemoryStream>(sender_script("Phone " + std::to_string(sender), sender), 4096);
      lan_outcomes[static_cast<std::size_t>(sender)] =
          run_receive_session(std::move(stream), *shared, sink, VIA_LAN);
      sessions_running.fetch_sub(1);
      finished();
    });
  }
  threads.emplace_back([&] {
    const RelayWorkerLinks links{
        .relay_tx = relay_tx,
        .ui = ui,
        .sink = sink,
        .shared = shared,
        .connect = [](const std::string&) -> Result<std::unique_ptr<RelayConnection>> {
          return std::make_unique<PhoneBehindRelay>(sender_script("iPhone", LAN_SESSIONS));
        },
    };
    relay_outcome =
        run_relay(RelayAttempt{service.base_url(), "me@example.com", "secret", false, "Desk"}, links);
    sessions_running.fetch_sub(1);
    finished();
  });
  threads.emplace_back([&] {
    // The window renames the receiver and saves the settings while sessions start.
    for (int round = 0; sessions_running.load() > 0; ++round) {
      shared->set_device_name("Desk " + std::to_string(round));
      shared->set_dest(dest);
      shared->with_lock([](const SettingsSnapshot& values) { return values.device_name.size(); });
      std::this_thread::yield();
    }
    finished();
  });

  std::vector<AnyEvent> events;
  std::size_t sessions_ended = 0;
  for (bool last = false; !last;) {
    last = wakeup.wait(running);
    while (auto event = take_next_event(server_rx, relay_rx)) {
      if (const auto* server = std::get_if<ServerEvent>(&*event);
          server != nullptr && std::holds_alternative<server_event::SessionEnded>(*server)) {
        ++sessions_ended;
      }
      events.push_back(std::move(*event));
    }
  }
  for (auto& thread : threads) thread.join();

  for (const auto& outcome : lan_outcomes) EXPECT_TRUE(outcome) << outcome.error();
  ASSERT_TRUE(relay_outcome) << relay_outcome.error();

  // Every copy of every file is on disk, each under a name of its own.
  std::map<std::string, int> sent;
  for (int sender = 0; sender <= LAN_SESSIONS; ++sender)
    for (int index = 0; index < FILES_PER_SESSION; ++index) ++sent[content_of(sender, index)];
  std::map<std::string, int> stored;
  for (const auto& name : TempDir::names_in(dest)) {
    std::ifstream in(dest / testing::utf8_path(name), std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    ++stored[std::move(content).str()];
  }
  EXPECT_EQ(stored, sent);

  // The events: each session's start and end, every file verified under the name it was stored
  // as, and the tunnel's status before the session it carries.
  std::map<std::string, int> started_by;
  std::vector<std::string> saved;
  std::optional<std::size_t> tunnel_ready_at, tunnel_session_at, finished_at;
  for (std::size_t at = 0; at < events.size(); ++at) {
    if (const auto* relay = std::get_if<RelayEvent>(&events[at])) {
      if (const auto* error = std::get_if<relay_event::Error>(relay)) ADD_FAILURE() << error->message;
      if (const auto* status = std::get_if<relay_event::Status>(relay)) {
        if (status->text == STATUS_TUNNEL_READY) tunnel_ready_at = at;
        if (status->text == STATUS_FINISHED) finished_at = at;
      }
      continue;
    }
    const auto& server = std::get<ServerEvent>(events[at]);
    if (const auto* started = std::get_if<server_event::SessionStarted>(&server)) {
      ++started_by[started->device + " via " + started->via];
      if (started->via == VIA_TOLVAR) tunnel_session_at = at;
    } else if (const auto* file = std::get_if<server_event::FileFinished>(&server)) {
      EXPECT_TRUE(file->ok) << file->name << ": " << file->error;
      saved.push_back(file->saved);
    }
  }
  std::map<std::string, int> expected_starts{{"iPhone via Tolvar", 1}};
  for (int sender = 0; sender < LAN_SESSIONS; ++sender)
    ++expected_starts["Phone " + std::to_string(sender) + " via LAN"];
  EXPECT_EQ(started_by, expected_starts);
  EXPECT_EQ(sessions_ended, std::size_t{LAN_SESSIONS + 1});
  std::sort(saved.begin(), saved.end());
  EXPECT_EQ(std::adjacent_find(saved.begin(), saved.end()), saved.end()) << "a name was reported twice";
  EXPECT_EQ(saved.size(), std::size_t{(LAN_SESSIONS + 1) * FILES_PER_SESSION});
  ASSERT_TRUE(tunnel_ready_at && tunnel_session_at && finished_at);
  EXPECT_LT(*tunnel_ready_at, *tunnel_session_at);
  EXPECT_LT(*tunnel_session_at, *finished_at);
}

}  // namespace
}  // namespace kesto
