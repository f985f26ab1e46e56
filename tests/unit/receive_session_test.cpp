#include "transfer/receive_session.h"

#include <gtest/gtest.h>

#include "support/event_log.h"
#include "support/memory_stream.h"
#include "support/temp_dir.h"
#include "transfer/sha256.h"

namespace kesto {
namespace {

using testing::EventLog;
using testing::frame_bodies;
using testing::MemoryStream;
using testing::message_frame;
using testing::StreamView;
using testing::TempDir;

// What a sender says, in order, as bytes on the wire.
class Script {
 public:
  Script& frame(const Json& message) { return raw(message_frame(message)); }
  Script& raw(const std::string& bytes) {
    bytes_ += bytes;
    return *this;
  }
  Script& hello() { return frame({{"t", "HELLO"}, {"device", "iPhone"}, {"files", 2}, {"bytes", 9}}); }
  Script& file(const std::string& name, const std::string& content, const std::string& hash = "") {
    frame({{"t", "FILE"}, {"name", name}, {"size", content.size()}, {"kind", "photo"}});
    raw(content);
    return frame({{"t", "VERIFY"}, {"sha256", hash.empty() ? sha256_hex(content) : hash}});
  }
  Script& bye() { return frame({{"t", "BYE"}}); }
  const std::string& bytes() const { return bytes_; }

 private:
  std::string bytes_;
};

class ReceiveSession : public ::testing::Test {
 protected:
  ReceiveSession() {
    shared_.set_dest(folder_ / "inbox");
    shared_.set_device_name("Studio");
  }

  // Runs a session over the script; the answers land in `answers_`.
  Result<void> run(const Script& script, std::string_view via = VIA_LAN) {
    stream_ = MemoryStream(script.bytes(), 4096);
    auto outcome = run_receive_session(std::make_unique<StreamView>(stream_), shared_, events_.sink(), via);
    answers_ = frame_bodies(stream_.output());
    return outcome;
  }

  std::string welcome() const { return R"({"dest":")" + (folder_ / "inbox").string() + R"(","free_bytes":)"; }

  TempDir folder_;
  SharedSettings shared_;
  EventLog events_;
  MemoryStream stream_;
  std::vector<std::string> answers_;
};

TEST_F(ReceiveSession, BatchWithSummary) {
  const std::string one = "hello", two = "world!";
  Script script;
  script.hello().file("photos/a.jpg", one).file("b.jpg", two);
  script.frame({{"t", "SUMMARY"},
                {"files", Json::array({{{"name", "photos/a.jpg"}, {"sha256", sha256_hex(one)}},
                                       {{"name", "b.jpg"}, {"sha256", sha256_hex("other")}}})}});
  script.bye();

  ASSERT_TRUE(run(script));
  ASSERT_EQ(answers_.size(), 6u);
  EXPECT_TRUE(answers_[0].starts_with(welcome())) << answers_[0];
  EXPECT_TRUE(answers_[0].ends_with(R"(,"name":"Studio","t":"WELCOME","v":1})")) << answers_[0];
  EXPECT_EQ(answers_[1], R"({"t":"READY"})");
  EXPECT_EQ(answers_[2], R"({"ok":true,"sha256":")" + sha256_hex(one) + R"(","t":"RESULT"})");
  EXPECT_EQ(answers_[5], R"({"failed":1,"mismatch":["b.jpg"],"ok":false,"t":"SUMMARY_ACK","verified":1})");
  EXPECT_EQ(folder_.read("inbox/a.jpg"), one);
  EXPECT_EQ(folder_.read("inbox/b.jpg"), two);

  std::vector<std::string> names;
  for (const auto& event : events_.take()) names.emplace_back(event_name(event));
  EXPECT_EQ(names, (std::vector<std::string>{"SessionStarted", "FileStarted", "FileProgress", "Log",
                                             "FileFinished", "FileStarted", "FileProgress", "Log",
                                             "FileFinished", "Summary", "SessionEnded"}));
}

TEST_F(ReceiveSession, EventsCarryTheSessionAndFileDetails) {
  Script script;
  script.frame({{"t", "HELLO"}, {"files", 3.0}}).file("x/IMG.jpg", "abc").file("IMG.jpg", "def", "00").bye();
  ASSERT_TRUE(run(script, VIA_TOLVAR));
  auto events = events_.take();
  const auto& started = std::get<server_event::SessionStarted>(events[0]);
  EXPECT_EQ(started.device, "Unknown device");
  EXPECT_EQ(started.via, "Tolvar");
  EXPECT_EQ(started.files, 0u) << "3.0 is not a non-negative integer";
  EXPECT_EQ(started.bytes, 0u);
  const auto& file = std::get<server_event::FileStarted>(events[1]);
  EXPECT_EQ(file.name, "IMG.jpg");
  EXPECT_EQ(file.kind, "photo");
  EXPECT_EQ(file.size, 3u);
  const auto& stored = std::get<server_event::FileFinished>(events[4]);
  EXPECT_TRUE(stored.ok);
  EXPECT_EQ(stored.saved, "IMG.jpg");
  EXPECT_EQ(stored.sha256, sha256_hex("abc"));
  EXPECT_EQ(stored.error, "");
  const auto& mismatch = std::get<server_event::FileFinished>(events[8]);
  EXPECT_FALSE(mismatch.ok);
  EXPECT_EQ(mismatch.saved, "");
  EXPECT_EQ(mismatch.error, "hash mismatch");
  EXPECT_EQ(answers_[4],
            R"({"ok":false,"reason":"hash_mismatch","sha256":")" + sha256_hex("def") + R"(","t":"RESULT"})");
  EXPECT_EQ(folder_.names(), std::set<std::string>{"inbox"});
  EXPECT_EQ(std::set<std::string>({"IMG.jpg"}), TempDir::names_in(folder_ / "inbox"));
}

TEST_F(ReceiveSession, SameNameTwiceIsStoredTwiceAndSummaryChecksTheFirst) {
  Script script;
  script.hello().file("IMG.jpg", "first").file("IMG.jpg", "second");
  script.frame(
      {{"t", "SUMMARY"}, {"files", Json::array({{{"name", "IMG.jpg"}, {"sha256", sha256_hex("second")}}})}});
  script.file("c.txt", "c");
  script.frame(
      {{"t", "SUMMARY"}, {"files", Json::array({{{"name", "c.txt"}, {"sha256", sha256_hex("c")}}})}});
  script.bye();
  ASSERT_TRUE(run(script));
  EXPECT_EQ(folder_.read("inbox/IMG.jpg"), "first");
  EXPECT_EQ(folder_.read("inbox/IMG (2).jpg"), "second");
  EXPECT_EQ(answers_[5], R"({"failed":1,"mismatch":["IMG.jpg"],"ok":false,"t":"SUMMARY_ACK","verified":0})");
  EXPECT_EQ(answers_.back(), R"({"failed":0,"mismatch":[],"ok":true,"t":"SUMMARY_ACK","verified":1})");
}

TEST_F(ReceiveSession, FailureTexts) {
  struct Case {
    const char* what;
    Script script;
    std::string error;
  };
  std::vector<Case> cases;
  cases.push_back(
      {"first frame is not HELLO", Script().frame({{"t", "FILE"}}), R"(expected HELLO, got "FILE")"});
  cases.push_back(
      {"first frame is an array", Script().frame(Json::array({1, 2})), "expected HELLO, got null"});
  cases.push_back({"first frame without t", Script().frame({{"x", 1}}), "expected HELLO, got null"});
  cases.push_back({"first frame with a number t", Script().frame({{"t", 5}}), "expected HELLO, got 5"});
  cases.push_back({"nothing at all", Script(), "failed to fill whole buffer"});
  cases.push_back({"zero-length frame", Script().raw(std::string(4, '\0')), "invalid frame length 0"});
  cases.push_back({"no BYE", Script().hello(), "failed to fill whole buffer"});
  cases.push_back({"PING", Script().hello().frame({{"t", "PING"}}), R"(unexpected message type "PING")"});
  cases.push_back({"no t", Script().hello().frame({{"n", 1}}), R"(unexpected message type "")"});
  cases.push_back({"HELLO again", Script().hello().hello(), R"(unexpected message type "HELLO")"});
  cases.push_back({"VERIFY out of place", Script().hello().frame({{"t", "VERIFY"}}),
                   R"(unexpected message type "VERIFY")"});
  cases.push_back({"escaped type",
                   Script().hello().frame({{"t", "a\"b\\\t\n\r" + std::string(1, '\0') + "\x7f"}}),
                   R"(unexpected message type "a\"b\\\t\n\r\0\u{7f}")"});
  cases.push_back({"size as text", Script().hello().frame({{"t", "FILE"}, {"name", "a"}, {"size", "10"}}),
                   "FILE without size"});
  cases.push_back(
      {"negative size", Script().hello().frame({{"t", "FILE"}, {"size", -1}}), "FILE without size"});
  cases.push_back(
      {"FILE instead of VERIFY",
       Script().hello().frame({{"t", "FILE"}, {"name", "a"}, {"size", 2}}).raw("ab").frame({{"t", "FILE"}}),
       "expected VERIFY"});
  cases.push_back({"cut mid-file",
                   Script()
                       .hello()
                       .frame({{"t", "FILE"}, {"name", "v.mov"}, {"size", 10000}})
                       .raw(std::string(5000, 'v')),
                   "connection closed mid-file (5000/10000 bytes of v.mov)"});
  for (auto& c : cases) {
    TempDir folder;
    shared_.set_dest(folder.path());
    auto outcome = run(c.script);
    ASSERT_FALSE(outcome) << c.what;
    EXPECT_EQ(outcome.error(), c.error) << c.what;
    for (const auto& name : folder.names()) EXPECT_FALSE(name.ends_with(".part")) << c.what << ": " << name;
  }
}

TEST_F(ReceiveSession, BadFirstFrameIsAnsweredWithError) {
  ASSERT_FALSE(run(Script().frame({{"t", "FILE"}})));
  ASSERT_EQ(answers_.size(), 1u);
  EXPECT_EQ(answers_[0], R"({"code":"protocol","msg":"expected HELLO","t":"ERROR"})");
  EXPECT_TRUE(events_.take().empty());
}

TEST_F(ReceiveSession, FileWithoutSizeCreatesNothingAndWritesNothing) {
  ASSERT_FALSE(run(Script().hello().frame({{"t", "FILE"}, {"name", "a"}})));
  EXPECT_EQ(answers_.size(), 1u) << "only WELCOME";
  EXPECT_TRUE(TempDir::names_in(folder_ / "inbox").empty());
}

TEST_F(ReceiveSession, FileWithoutNameIsStoredAsFileBin) {
  Script script;
  script.hello()
      .frame({{"t", "FILE"}, {"size", 1}})
      .raw("z")
      .frame({{"t", "VERIFY"}, {"sha256", sha256_hex("z")}});
  script.frame(
      {{"t", "SUMMARY"}, {"files", Json::array({{{"name", "file.bin"}, {"sha256", sha256_hex("z")}}})}});
  ASSERT_TRUE(run(script.bye()));
  EXPECT_EQ(folder_.read("inbox/file.bin"), "z");
  EXPECT_EQ(answers_.back(), R"({"failed":0,"mismatch":[],"ok":true,"t":"SUMMARY_ACK","verified":1})");
}

TEST_F(ReceiveSession, DestinationThatCannotBeCreatedEndsBeforeWelcome) {
  folder_.write("blocker", "a file where a folder should be");
  shared_.set_dest(folder_ / "blocker" / "inbox");
  auto outcome = run(Script().hello());
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error(), "Not a directory");
  EXPECT_TRUE(answers_.empty());
}

TEST_F(ReceiveSession, ClosesTheStreamOnEveryWayOut) {
  for (const Script& script : {Script().hello().bye(), Script().frame({{"t", "x"}}), Script()}) {
    (void)run(script);
    EXPECT_TRUE(stream_.closed());
  }
}

TEST(QuoteMessageType, NonPrintableCharactersAreEscaped) {
  EXPECT_EQ(quote_message_type("PING"), "\"PING\"");
  EXPECT_EQ(quote_message_type("caf\xC3\xA9"), "\"caf\xC3\xA9\"");
  EXPECT_EQ(quote_message_type("\x1b[0m"), "\"\\u{1b}[0m\"");
  EXPECT_EQ(quote_message_type("a\xC2\xA0"
                               "b"),
            "\"a\\u{a0}b\"");
  EXPECT_EQ(quote_message_type("\xE2\x80\x8B"), "\"\\u{200b}\"");
}

}  // namespace
}  // namespace kesto
