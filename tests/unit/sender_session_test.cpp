// The sender's conversation against an in-memory receiver that checks what it
// is sent the way the real one does.
#include "sender_session.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "coalescing_stream.h"
#include "console_report.h"
#include "support/temp_dir.h"
#include "transfer/frames.h"
#include "transfer/sha256.h"

namespace kesto::send {
namespace {

// Plays the receiver: parses the frames and content the sender writes, and
// queues the answers the sender will read.
class FakeReceiver final : public ByteStream {
 public:
  // Names whose content the receiver pretends arrived damaged.
  std::set<std::string> corrupt;
  // The receiver hangs up, without answering, when a message of this type arrives.
  std::optional<std::string> hang_up_on;
  // Answers "HELLO" with the "ERROR" a receiver sends for a bad first frame.
  bool refuse = false;

  std::vector<Json> messages;  // every frame the sender wrote, in order
  // One entry per file, in order. VERIFY hashes the last one, so the entry has to exist before
  // that frame is handled.
  std::vector<std::string> contents;
  std::vector<std::size_t> write_sizes;  // one entry per write_all call
  // Counts calls, including those that find no answer waiting.
  std::size_t reads = 0;
  bool closed = false;

  // Hands over as many queued bytes as fit and leaves the rest for the next call. It does not
  // wait: with nothing queued it returns 0, which the sender reports as a closed connection.
  Result<std::size_t> read_some(std::span<char> out) override {
    ++reads;
    const std::size_t count = std::min(out.size(), answers_.size());
    std::copy_n(answers_.begin(), count, out.begin());
    answers_.erase(0, count);
    return count;
  }

  // Parses and answers inside the write itself, so the answer is already queued when the sender
  // comes to read it. A write may carry part of a frame or several items; the loop takes whole
  // ones and leaves the remainder in unread_. After a hang-up a write fails and is not recorded.
  Result<void> write_all(std::string_view bytes) override {
    if (hung_up_) return failure("Broken pipe");
    write_sizes.push_back(bytes.size());
    unread_ += bytes;
    while (take_next()) {
    }
    return {};
  }

  Result<void> flush() override { return {}; }
  void cancel() override {}
  void close() override { closed = true; }

 private:
  // Consumes one frame or the content of the file in flight, if whole.
  bool take_next() {
    // This must come before the frame branch. Content carries no header of its own, only the size
    // given in FILE, so its first four bytes would otherwise be taken for a frame length.
    if (content_left_ > 0) {
      if (unread_.size() < content_left_) return false;
      contents.push_back(unread_.substr(0, content_left_));
      unread_.erase(0, content_left_);
      content_left_ = 0;
      return true;
    }
    if (unread_.size() < 4) return false;
    std::uint32_t length = 0;
    // The length is big-endian: bytes 0, 0, 1, 2 give 1 * 256 + 2 = 258. The cast to unsigned char
    // keeps a byte of 0x80 or more from being sign-extended and setting the higher bits.
    for (int i = 0; i < 4; ++i) length = (length << 8) | static_cast<unsigned char>(unread_[i]);
    if (unread_.size() < 4 + length) return false;
    Json message = Json::parse(unread_.substr(4, length));
    unread_.erase(0, 4 + length);
    messages.push_back(message);
    answer(message);
    // False after a hang-up ends the loop in write_all, so bytes that follow the fatal frame stay
    // unparsed.
    return !hung_up_;
  }

  // Queues the reply to one frame. The frame is already in messages by now, so a test can see
  // which one made the receiver hang up. BYE gets no reply.
  void answer(const Json& message) {
    const std::string type = message["t"];
    // An empty optional compares unequal to a string, so by default the receiver stays connected.
    if (hang_up_on == type) {
      hung_up_ = true;
      return;
    }
    if (type == "HELLO" && refuse) {
      say({{"code", "protocol"}, {"msg", "expected HELLO"}, {"t", "ERROR"}});
    } else if (type == "HELLO") {
      say({{"dest", "/tmp/in"}, {"free_bytes", 1000}, {"name", "desk"}, {"t", "WELCOME"}, {"v", 1}});
    } else if (type == "FILE") {
      // Name and size are kept from FILE because the content and the VERIFY that follow do not
      // repeat them.
      file_name_ = message["name"];
      content_left_ = message["size"];
      // Without bytes to wait for, the content branch of take_next does not run, so the empty
      // entry is added here. Otherwise VERIFY would hash the previous file's content.
      if (content_left_ == 0) contents.emplace_back();
      say({{"t", "READY"}});
    } else if (type == "VERIFY") {
      const std::string computed = sha256_hex(contents.back());
      // A name in corrupt is refused even when the hashes agree, so a test can cause a mismatch
      // without damaging the content.
      if (message["sha256"] == computed && !corrupt.contains(file_name_)) {
        // Name and hash together form the key, and it is stored only on success. SUMMARY looks up
        // the same key, so a refused file turns up there as a mismatch.
        stored_.insert(file_name_ + " " + computed);
        say({{"ok", true}, {"sha256", computed}, {"t", "RESULT"}});
      } else {
        say({{"ok", false}, {"reason", "hash_mismatch"}, {"sha256", computed}, {"t", "RESULT"}});
      }
    } else if (type == "SUMMARY") {
      std::uint64_t verified = 0;
      Json mismatch = Json::array();
      // With "a.txt" refused and "b.txt" stored, this counts 1 verified and lists "a.txt", giving
      // failed 1 and ok false.
      for (const auto& entry : message["files"]) {
        if (stored_.contains(entry["name"].get<std::string>() + " " + entry["sha256"].get<std::string>())) {
          ++verified;
        } else {
          mismatch.push_back(entry["name"]);
        }
      }
      say({{"failed", mismatch.size()},
           {"mismatch", mismatch},
           {"ok", mismatch.empty()},
           {"t", "SUMMARY_ACK"},
           {"verified", verified}});
    }
  }

  void say(const Json& message) {
    const std::string body = to_wire_json(message);
    const auto length = static_cast<std::uint32_t>(body.size());
    // Writes the length with the highest byte first, the reverse of the loop in take_next; the
    // cast to char keeps the low eight bits of each shift.
    for (int shift = 24; shift >= 0; shift -= 8) answers_ += static_cast<char>(length >> shift);
    answers_ += body;
  }

  std::string unread_;
  std::string answers_;
  // Above zero while a file's content is awaited; zero means the next bytes are a frame.
  std::uint64_t content_left_ = 0;
  std::string file_name_;
  std::set<std::string> stored_;
  // Not reset once set, so a test that tries several hang-ups needs a new receiver for each.
  bool hung_up_ = false;
};

// Writes down every call, one line each.
class RecordingObserver final : public SendObserver {
 public:
  std::vector<std::string> calls;

  void welcomed(std::string_view receiver_name) override {
    calls.push_back("welcomed " + std::string(receiver_name));
  }
  void file_started(const OutgoingFile& file, std::size_t index, std::size_t count) override {
    calls.push_back("started " + file.name + " " + std::to_string(index) + "/" + std::to_string(count));
  }
  // The number is the running total for the file, not the size of the last chunk.
  void content_sent(const OutgoingFile& file, std::uint64_t sent) override {
    calls.push_back("sent " + file.name + " " + std::to_string(sent));
  }
  void file_finished(const OutgoingFile& file, const FileResult& result) override {
    calls.push_back(result_line(file, result));
  }
  void summary_checked(const SummaryResult& summary) override { calls.push_back(summary_line(summary)); }
};

// GoogleTest builds a new fixture object for each test, so the receiver, the recorded calls and
// the folder start out fresh.
class SenderSessionTest : public ::testing::Test {
 protected:
  void SetUp() override { folder_ = kesto::testing::make_temp_folder("kesto-send-test-"); }
  void TearDown() override { std::filesystem::remove_all(folder_); }

  // Writes the file and describes it with a size that matches. Tests that need a mismatch change
  // the returned description and leave the file on disk alone.
  OutgoingFile make_file(const std::string& name, const std::string& content,
                         const std::string& kind = "other") {
    const auto path = folder_ / name;
    std::ofstream(path, std::ios::binary) << content;
    return OutgoingFile{path, name, kind, content.size()};
  }

  std::filesystem::path folder_;
  FakeReceiver receiver_;
  RecordingObserver observer_;
};

TEST_F(SenderSessionTest, SendsEachFileWithItsHashThenChecksTheBatch) {
  // Over one chunk, so the content goes out in two writes.
  const std::string big(1'572'864, 'x');
  // The sizes are 5, 0 and 1'572'864 bytes, which add up to the 1572869 that HELLO announces.
  const SendRequest request{"phone",
                            {make_file("Grüße.txt", "hello", "document"), make_file("empty.bin", ""),
                             make_file("big.jpg", big, "photo")}};

  auto batch = send_batch(receiver_, request, observer_);

  ASSERT_TRUE(batch) << batch.error();
  EXPECT_EQ(batch->verified, 3u);
  EXPECT_EQ(batch->failed, 0u);
  ASSERT_TRUE(batch->summary);
  EXPECT_TRUE(batch->all_verified());
  const std::string hello_hash = sha256_hex("hello");
  // The SHA-256 of zero bytes, written out so that one expected hash does not rest on sha256_hex.
  const std::string empty_hash = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
  const std::string big_hash = sha256_hex(big);
  const std::vector<std::string> expected_messages = {
      R"({"bytes":1572869,"device":"phone","files":3,"t":"HELLO"})",
      R"({"kind":"document","name":"Grüße.txt","size":5,"t":"FILE"})",
      R"({"sha256":")" + hello_hash + R"(","t":"VERIFY"})",
      R"({"kind":"other","name":"empty.bin","size":0,"t":"FILE"})",
      R"({"sha256":")" + empty_hash + R"(","t":"VERIFY"})",
      R"({"kind":"photo","name":"big.jpg","size":1572864,"t":"FILE"})",
      R"({"sha256":")" + big_hash + R"(","t":"VERIFY"})",
      R"({"files":[{"name":"Grüße.txt","sha256":")" + hello_hash + R"("},{"name":"empty.bin","sha256":")" +
          empty_hash + R"("},{"name":"big.jpg","sha256":")" + big_hash + R"("}],"t":"SUMMARY"})",
      R"({"t":"BYE"})",
  };
  std::vector<std::string> messages;
  // The frames were parsed on arrival and are encoded again here, so the comparison is of their
  // fields and values, not of the bytes as sent.
  for (const auto& message : receiver_.messages) messages.push_back(to_wire_json(message));
  EXPECT_EQ(messages, expected_messages);
  EXPECT_EQ(receiver_.contents, (std::vector<std::string>{"hello", "", big}));
  EXPECT_TRUE(receiver_.closed);
  // The empty file has no "sent" line because it has no chunk to report. The big one has two, at
  // 1048576 and at its full size, which rounds to 1.6 MB.
  const std::vector<std::string> expected_calls = {
      "welcomed desk",
      "started Grüße.txt 0/3",
      "sent Grüße.txt 5",
      "\u2714 Grüße.txt 5 B saved",
      "started empty.bin 1/3",
      "\u2714 empty.bin 0 B saved",
      "started big.jpg 2/3",
      "sent big.jpg 1048576",
      "sent big.jpg 1572864",
      "\u2714 big.jpg 1.6 MB saved",
      "Batch check: 3 verified, 0 failed",
  };
  EXPECT_EQ(observer_.calls, expected_calls);
}

TEST_F(SenderSessionTest, ARejectedFileCountsAsFailedAndTheBatchGoesOn) {
  receiver_.corrupt = {"a.txt"};
  const SendRequest request{"phone", {make_file("a.txt", "one"), make_file("b.txt", "two")}};

  auto batch = send_batch(receiver_, request, observer_);

  ASSERT_TRUE(batch) << batch.error();
  EXPECT_EQ(batch->verified, 1u);
  EXPECT_EQ(batch->failed, 1u);
  ASSERT_TRUE(batch->summary);
  // The batch's own counts come from the RESULT answers, these from SUMMARY_ACK; both must tell of
  // the same refused file.
  EXPECT_EQ(batch->summary->verified, 1u);
  EXPECT_EQ(batch->summary->failed, 1u);
  EXPECT_FALSE(batch->all_verified());
  EXPECT_EQ(totals_line(*batch), "1 verified, 1 failed");
  const std::vector<std::string> expected_calls = {
      "welcomed desk",          "started a.txt 0/2",
      "sent a.txt 3",           "\u2716 a.txt: hash_mismatch",
      "started b.txt 1/2",      "sent b.txt 3",
      "\u2714 b.txt 3 B saved", "Batch check: 1 verified, 1 failed (a.txt)",
  };
  EXPECT_EQ(observer_.calls, expected_calls);
  // A refused file does not cut the conversation short: the sender still says BYE.
  EXPECT_EQ(to_wire_json(receiver_.messages.back()), R"({"t":"BYE"})");
}

TEST_F(SenderSessionTest, AReceiverThatHangsUpEndsTheBatchWithWhereItHappened) {
  struct Case {
    std::string hang_up_on;
    std::string error;
  };
  // In each case the sender has just written the named frame and is waiting for its answer, so it
  // meets the hang-up as an empty read and not as a failed write.
  const Case cases[] = {
      {"HELLO", "waiting for WELCOME: the receiver closed the connection"},
      {"FILE", "waiting for READY for a.txt: the receiver closed the connection"},
      {"VERIFY", "waiting for RESULT for a.txt: the receiver closed the connection"},
      {"SUMMARY", "waiting for SUMMARY_ACK: the receiver closed the connection"},
  };
  const OutgoingFile file = make_file("a.txt", "one");
  for (const auto& [hang_up_on, error] : cases) {
    FakeReceiver receiver;
    receiver.hang_up_on = hang_up_on;
    auto batch = send_batch(receiver, SendRequest{"phone", {file}}, observer_);
    ASSERT_FALSE(batch) << hang_up_on;
    EXPECT_EQ(batch.error(), error) << hang_up_on;
    // The frame that caused the hang-up is the last one parsed. Encoding a JSON string adds the
    // quotes that the expected text has.
    EXPECT_EQ(to_wire_json(receiver.messages.back()["t"]), '"' + hang_up_on + '"');
  }
}

TEST_F(SenderSessionTest, ARefusedGreetingEndsWithTheReceiversText) {
  receiver_.refuse = true;
  auto batch = send_batch(receiver_, SendRequest{"phone", {make_file("a.txt", "one")}}, observer_);
  ASSERT_FALSE(batch);
  EXPECT_EQ(batch.error(), "the receiver refused the connection: expected HELLO");
  // HELLO is the one frame sent: after an ERROR the sender offers no file and says no BYE.
  EXPECT_EQ(receiver_.messages.size(), 1u);
}

TEST_F(SenderSessionTest, TheBatchCheckIsSentOnlyWhenItFitsInOneFrame) {
  // The summary of one file whose name has no letters is this long; a longer
  // name adds its length.
  const OutgoingFile empty = make_file("empty", "");
  // A SHA-256 in hex has 64 digits whatever its value, so zeros are enough to measure the length.
  const std::size_t without_name =
      to_wire_json(Json{{"files", {{{"name", ""}, {"sha256", std::string(64, '0')}}}}, {"t", "SUMMARY"}})
          .size();
  for (const std::size_t summary_length : {std::size_t{65536}, std::size_t{65537}}) {
    OutgoingFile file = empty;
    // Only the announced name grows. The path still leads to the small file on disk, so a name far
    // too long for a file system does no harm. The FILE frame is shorter than the summary and fits
    // in both rounds.
    file.name = std::string(summary_length - without_name, 'n');
    FakeReceiver receiver;
    auto batch = send_batch(receiver, SendRequest{"phone", {file}}, observer_);
    ASSERT_TRUE(batch) << batch.error();
    const bool fits = summary_length <= MAX_FRAME_LENGTH;
    EXPECT_EQ(batch->summary.has_value(), fits) << summary_length;
    // BYE comes last, so the frame before it shows whether a SUMMARY went out.
    const std::string second_last = receiver.messages[receiver.messages.size() - 2]["t"];
    EXPECT_EQ(second_last, fits ? "SUMMARY" : "VERIFY") << summary_length;
    // A batch check that was left out does not count as a failure; the RESULT of the file is
    // enough.
    EXPECT_TRUE(batch->all_verified());
  }
}

TEST_F(SenderSessionTest, AFileThatShrankBeforeSendingEndsTheBatch) {
  OutgoingFile file = make_file("a.txt", "one");
  // Announces 10 bytes for a file of 3, which looks to the sender like a file that was cut after
  // it was described.
  file.size = 10;
  auto batch = send_batch(receiver_, SendRequest{"phone", {file}}, observer_);
  ASSERT_FALSE(batch);
  EXPECT_EQ(batch.error(), file.path.string() + " shrank while being sent (3 of 10 bytes)");
}

TEST_F(SenderSessionTest, CoalescingSendsEachFrameOrSmallFileWithItsVerifyInOneWrite) {
  const std::string big(70'000, 'b');  // past the write buffer: goes out on its own
  const SendRequest request{"phone", {make_file("a.txt", "one"), make_file("big.bin", big)}};
  // The sender writes to this wrapper, while the fake behind it records the sizes of the writes
  // that actually come through.
  CoalescingStream coalesced(receiver_);

  auto batch = send_batch(coalesced, request, observer_);

  ASSERT_TRUE(batch) << batch.error();
  EXPECT_TRUE(batch->all_verified());
  EXPECT_EQ(receiver_.contents, (std::vector<std::string>{"one", big}));
  // A frame takes four bytes for its length plus its JSON body.
  auto frame_size = [](const Json& message) { return 4 + to_wire_json(message).size(); };
  const auto& m = receiver_.messages;  // HELLO, FILE, VERIFY, FILE, VERIFY, SUMMARY, BYE
  // The 3 content bytes of "a.txt" share a write with their VERIFY, while the 70'000 bytes go out
  // alone with their VERIFY after them. That makes eight writes for seven frames and two contents.
  const std::vector<std::size_t> expected_writes = {frame_size(m[0]), frame_size(m[1]), 3 + frame_size(m[2]),
                                                    frame_size(m[3]), big.size(),       frame_size(m[4]),
                                                    frame_size(m[5]), frame_size(m[6])};
  EXPECT_EQ(receiver_.write_sizes, expected_writes);
  // One read per answer: WELCOME, READY, RESULT, READY, RESULT, SUMMARY_ACK.
  EXPECT_EQ(receiver_.reads, 6u);
  EXPECT_TRUE(receiver_.closed);
}

}  // namespace
}  // namespace kesto::send
