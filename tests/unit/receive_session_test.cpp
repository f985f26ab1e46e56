/*
 * Plays whole receive sessions from prepared bytes and checks the outcome, the answer frames, the
 * events and the files on disk. A Script builds the sender's side as one byte string; the
 * fixture's run() feeds it through an in-memory stream and splits what the session wrote into
 * answers_, which tests compare with exact JSON texts. The script is complete before the session
 * starts, so nothing in it waits for an answer, and a wrong READY or RESULT shows only in the
 * comparison afterwards. Tests that need a small stack, a throwing stream or a failing step call
 * run_receive_session themselves with their own settings and event log.
 */
#include "transfer/receive_session.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <new>
#include <optional>
#include <set>
#include <stdexcept>

#include "support/event_log.h"
#include "support/memory_stream.h"
#include "support/small_stack_check.h"
#include "support/temp_dir.h"
#include "transfer/frames.h"
#include "transfer/sha256.h"
#include "transfer/wire_json.h"

namespace kesto {
namespace {

using testing::EventLog;
using testing::expect_passes_on_small_stack;
using testing::frame_bodies;
using testing::frame_bytes;
using testing::MemoryStream;
using testing::message_frame;
using testing::nested_arrays;
using testing::StreamView;
using testing::TempDir;

// What a sender says, in order, as bytes on the wire.
class Script {
 public:
  // The builders return the Script itself, so calls chain. A chain begun on a temporary Script
  // must be used or copied within the same statement, because the reference dangles once the
  // temporary is gone.
  Script& frame(const Json& message) { return raw(message_frame(message)); }
  Script& raw(const std::string& bytes) {
    bytes_ += bytes;
    return *this;
  }
  // The announced totals are fixed and most scripts send something else: BatchWithSummary sends 5
  // + 6 = 11 bytes after announcing 9 and still succeeds. A session must not hold the sender to
  // these numbers.
  Script& hello() { return frame({{"t", "HELLO"}, {"device", "iPhone"}, {"files", 2}, {"bytes", 9}}); }
  // Sends the three parts of one file: the FILE frame, the bare content with no frame around it,
  // and VERIFY. An empty `hash` means the true one is computed; passing "00" makes a file that
  // arrives whole but fails its check.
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
  // The destination lies one level below the temporary folder, so a test can tell what was stored
  // in it from anything that landed beside it.
  ReceiveSession() {
    shared_.set_dest(folder_ / "inbox");
    shared_.set_device_name("Studio");
  }

  // Runs a session over the script; the answers land in `answers_`.
  Result<void> run(const Script& script, std::string_view via = VIA_LAN) {
    // Each run replaces the stream, so stream_ and answers_ describe the latest run, while events_
    // goes on collecting until a test takes them. The session owns just the StreamView it is
    // given; the stream itself stays here to be asked about output, steps and closing.
    stream_ = MemoryStream(script.bytes(), 4096);
    auto outcome = run_receive_session(std::make_unique<StreamView>(stream_), shared_, events_.sink(), via);
    answers_ = frame_bodies(stream_.output());
    return outcome;
  }

  // The folder as a JSON text: Windows paths hold backslashes.
  std::string welcome() const {
    // Stops right before the number of free bytes, which depends on the machine. Tests match
    // WELCOME by this beginning and by a fixed ending instead of as a whole.
    return R"({"dest":)" + to_wire_json(Json(testing::utf8_text(folder_ / "inbox"))) + R"(,"free_bytes":)";
  }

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
  // The second entry carries the hash of other content, although b.jpg passed its own VERIFY. The
  // summary must count it as failed (verified 1, failed 1) and the file stays on disk all the
  // same.
  script.frame({{"t", "SUMMARY"},
                {"files", Json::array({{{"name", "photos/a.jpg"}, {"sha256", sha256_hex(one)}},
                                       {{"name", "b.jpg"}, {"sha256", sha256_hex("other")}}})}});
  script.bye();

  ASSERT_TRUE(run(script));
  // WELCOME, then READY and RESULT for each of the two files, then SUMMARY_ACK: 1 + 2 * 2 + 1 = 6,
  // which puts the acknowledgement at index 5.
  ASSERT_EQ(answers_.size(), 6u);
  EXPECT_TRUE(answers_[0].starts_with(welcome())) << answers_[0];
  EXPECT_TRUE(answers_[0].ends_with(R"(,"name":"Studio","t":"WELCOME","v":1})")) << answers_[0];
  EXPECT_EQ(answers_[1], R"({"t":"READY"})");
  EXPECT_EQ(answers_[2], R"({"ok":true,"sha256":")" + sha256_hex(one) + R"(","t":"RESULT"})");
  EXPECT_EQ(answers_[5], R"({"failed":1,"mismatch":["b.jpg"],"ok":false,"t":"SUMMARY_ACK","verified":1})");
  // The folder part of "photos/a.jpg" is dropped when storing, yet the summary above still finds
  // the file under the full name the sender used.
  EXPECT_EQ(folder_.read("inbox/a.jpg"), one);
  EXPECT_EQ(folder_.read("inbox/b.jpg"), two);

  // The whole order is fixed here. Each file gives four events, so the first file's FileFinished
  // is at index 4 and the second's at 8, the positions the next test reads.
  std::vector<std::string> names;
  for (const auto& event : events_.take()) names.emplace_back(event_name(event));
  EXPECT_EQ(names, (std::vector<std::string>{"SessionStarted", "FileStarted", "FileProgress", "Log",
                                             "FileFinished", "FileStarted", "FileProgress", "Log",
                                             "FileFinished", "Summary", "SessionEnded"}));
}

TEST_F(ReceiveSession, EventsCarryTheSessionAndFileDetails) {
  Script script;
  // HELLO leaves out the device and the byte count to bring out their defaults, and gives the file
  // count as a floating-point 3.0. The second file has a false hash and the name the first one is
  // stored under.
  script.frame({{"t", "HELLO"}, {"files", 3.0}}).file("x/IMG.jpg", "abc").file("IMG.jpg", "def", "00").bye();
  ASSERT_TRUE(run(script, VIA_TOLVAR));
  auto events = events_.take();
  // std::get throws when the event at that index is of another type, so these lookups check the
  // order of events as well as their contents.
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
  // Index 4 is the second file's RESULT, after WELCOME, READY, RESULT and READY. It reports the
  // hash of the bytes received, not the "00" that the sender claimed.
  EXPECT_EQ(answers_[4],
            R"({"ok":false,"reason":"hash_mismatch","sha256":")" + sha256_hex("def") + R"(","t":"RESULT"})");
  // Neither an "x" folder from the sent path nor a second IMG.jpg from the failed file may remain.
  EXPECT_EQ(folder_.names(), std::set<std::string>{"inbox"});
  EXPECT_EQ(std::set<std::string>({"IMG.jpg"}), TempDir::names_in(folder_ / "inbox"));
}

TEST_F(ReceiveSession, SameNameTwiceIsStoredTwiceAndSummaryChecksTheFirst) {
  Script script;
  script.hello().file("IMG.jpg", "first").file("IMG.jpg", "second");
  // Both files were sent as IMG.jpg and the summary gives the second one's hash. It is compared
  // with the first file stored under that name, so it counts as a mismatch.
  script.frame(
      {{"t", "SUMMARY"}, {"files", Json::array({{{"name", "IMG.jpg"}, {"sha256", sha256_hex("second")}}})}});
  // A summary does not end the session: more files may follow, and the next acknowledgement counts
  // afresh. It reports verified 1 and failed 0, with nothing carried over from the earlier
  // mismatch and no complaint about stored files it does not list.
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
  // In the first frame a missing `t` is reported as a bare null and other values as JSON, so a
  // text appears in quotes and the number 5 without them. After HELLO, a missing `t` reads as an
  // empty text instead.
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
  // The announced size decides how much is read: 5000 of 10000 bytes arrive before the stream
  // ends, and the error names both numbers and the file.
  cases.push_back({"cut mid-file",
                   Script()
                       .hello()
                       .frame({{"t", "FILE"}, {"name", "v.mov"}, {"size", 10000}})
                       .raw(std::string(5000, 'v')),
                   "connection closed mid-file (5000/10000 bytes of v.mov)"});
  // A number beyond a double's range, anywhere, ends the session like any
  // invalid frame (the library reports it with another exception type).
  cases.push_back({"overflowing number as the first frame", Script().raw(frame_bytes("[1e400]")),
                   "number overflow parsing '1e400'"});
  // Unlike 3.0, which is merely read as a count of 0, a number that cannot be represented fails
  // the parse, so the frame is refused before its fields are looked at.
  cases.push_back({"overflowing number in HELLO", Script().raw(frame_bytes(R"({"t":"HELLO","files":1e400})")),
                   "number overflow parsing '1e400'"});
  cases.push_back({"overflowing number later", Script().hello().raw(frame_bytes("-1E309")),
                   "number overflow parsing '-1E309'"});
  cases.push_back({"overflowing FILE size",
                   Script().hello().raw(frame_bytes(R"({"t":"FILE","name":"a","size":1e400})")),
                   "number overflow parsing '1e400'"});
  cases.push_back({"overflowing number in VERIFY",
                   Script()
                       .hello()
                       .frame({{"t", "FILE"}, {"name", "a"}, {"size", 2}})
                       .raw("ab")
                       .raw(frame_bytes(R"({"t":"VERIFY","sha256":"00","x":-1E309})")),
                   "number overflow parsing '-1E309'"});
  // A body is one JSON value and nothing else, a NUL byte included.
  cases.push_back({"BYE and a NUL", Script().hello().raw(frame_bytes(std::string("{\"t\":\"BYE\"}\0", 12))),
                   "parse error at line 1, column 12: unexpected NUL byte"});
  cases.push_back({"BYE, a NUL and more",
                   Script().hello().raw(frame_bytes(std::string("{\"t\":\"BYE\"}\0{\"t\":\"x\"}", 22))),
                   "parse error at line 1, column 12: unexpected NUL byte"});
  // The 13 characters of {"t":"HELLO"} and a space put the NUL in column 15: white space after the
  // value is accepted, a NUL is not.
  cases.push_back({"HELLO and a NUL", Script().raw(frame_bytes(std::string("{\"t\":\"HELLO\"} \0", 15))),
                   "parse error at line 1, column 15: unexpected NUL byte"});
  cases.push_back({"VERIFY and a NUL",
                   Script()
                       .hello()
                       .frame({{"t", "FILE"}, {"name", "a"}, {"size", 2}})
                       .raw("ab")
                       .raw(frame_bytes("{\"t\":\"VERIFY\",\"sha256\":\"" + sha256_hex("ab") + "\"}\n" +
                                        std::string(1, '\0'))),
                   "parse error at line 2, column 1: unexpected NUL byte"});
  // Each case gets a folder of its own as the destination, so a leftover .part file can come from
  // no other case.
  for (auto& c : cases) {
    TempDir folder;
    shared_.set_dest(folder.path());
    auto outcome = run(c.script);
    ASSERT_FALSE(outcome) << c.what;
    EXPECT_EQ(outcome.error(), c.error) << c.what;
    for (const auto& name : folder.names()) EXPECT_FALSE(name.ends_with(".part")) << c.what << ": " << name;
  }
}

// A frame whose body is `before`, then arrays nested as deep as the frame
// size allows, then `after`.
std::string deepest_frame(const std::string& before, const std::string& after) {
  // Each level takes two characters, an opening and a closing bracket. With {"t":"HELLO","device":
  // and } as the surroundings, 65536 - 23 leaves 65513, hence a depth of 32756 and one byte
  // unused. The subtraction is unsigned, so `before` and `after` together must fit into a frame.
  const std::size_t depth = (MAX_FRAME_LENGTH - before.size() - after.size()) / 2;
  return frame_bytes(before + nested_arrays(depth) + after);
}

TEST(ReceiveSessionDeepValues, EverywhereAPeerCanPutThemOnASmallStack) {
  // Values nested as deep as one frame holds, in each place a peer can put
  // them: nothing in the session may recurse over them (no copy, no writing
  // them out recursively). Parsing and dropping them is iterative.
  const std::string content = "z";
  const std::string file = message_frame({{"t", "FILE"}, {"name", "z.txt"}, {"size", 1}}) + content;
  const std::string verify = message_frame({{"t", "VERIFY"}, {"sha256", sha256_hex(content)}});
  const std::string hello = message_frame({{"t", "HELLO"}});
  const std::string bye = message_frame({{"t", "BYE"}});
  // The same depth deepest_frame reaches for {"t": and }, which take 5 + 1 = 6 characters: (65536
  // - 6) / 2 = 32765. The first case needs it to spell out the whole value, which the session
  // repeats in its error. Changing that case's surroundings means changing the 6.
  const std::size_t type_depth = (MAX_FRAME_LENGTH - 6) / 2;
  struct Case {
    std::string what;
    std::string bytes;
    std::optional<std::string> error;  // nothing: the session ends with BYE
    std::set<std::string> stored;
  };
  // A value of the wrong type ends the session just where the protocol cannot go on without it:
  // `t` and the size of a FILE. A bad name falls back to file.bin, a bad hash in VERIFY means the
  // file is not kept, and bad HELLO or SUMMARY members still let the session reach BYE.
  const Case cases[] = {
      {"t of the first frame",
       deepest_frame(R"({"t":)", "}"),
       "expected HELLO, got " + nested_arrays(type_depth),
       {}},
      {"first frame", deepest_frame("", ""), "expected HELLO, got null", {}},
      {"t later", hello + deepest_frame(R"({"t":)", "}"), R"(unexpected message type "")", {}},
      {"HELLO device", deepest_frame(R"({"t":"HELLO","device":)", "}") + bye, {}, {}},
      {"HELLO files", deepest_frame(R"({"t":"HELLO","files":)", "}") + bye, {}, {}},
      {"HELLO bytes", deepest_frame(R"({"t":"HELLO","bytes":)", "}") + bye, {}, {}},
      {"HELLO other member", deepest_frame(R"({"t":"HELLO","x":)", "}") + bye, {}, {}},
      {"FILE name",
       hello + deepest_frame(R"({"t":"FILE","size":1,"name":)", "}") + content + verify + bye,
       {},
       {"file.bin"}},
      {"FILE size", hello + deepest_frame(R"({"t":"FILE","name":"a","size":)", "}"), "FILE without size", {}},
      {"FILE kind",
       hello + deepest_frame(R"({"t":"FILE","size":1,"kind":)", "}") + content + verify + bye,
       {},
       {"file.bin"}},
      {"VERIFY sha256", hello + file + deepest_frame(R"({"t":"VERIFY","sha256":)", "}") + bye, {}, {}},
      {"VERIFY t", hello + file + deepest_frame(R"({"t":)", "}"), "expected VERIFY", {}},
      {"SUMMARY files",
       hello + file + verify + deepest_frame(R"({"t":"SUMMARY","files":)", "}") + bye,
       {},
       {"z.txt"}},
      {"SUMMARY entry", hello + deepest_frame(R"({"t":"SUMMARY","files":[)", "]}") + bye, {}, {}},
      {"SUMMARY entry name",
       hello + deepest_frame(R"({"t":"SUMMARY","files":[{"name":)", "}]}") + bye,
       {},
       {}},
      {"SUMMARY entry sha256",
       hello + file + verify + deepest_frame(R"({"t":"SUMMARY","files":[{"name":"z.txt","sha256":)", "}]}") +
           bye,
       {},
       {"z.txt"}},
      {"unfinished value",
       hello + frame_bytes(std::string(MAX_FRAME_LENGTH, '[')),
       "parse error at line 1, column 65537: syntax error while parsing value - unexpected end of input; "
       "expected '[', '{', or a literal",
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The body returns a description of what went wrong, and an empty text means the case passed.
    expect_passes_on_small_stack([&c] {
      TempDir folder;
      SharedSettings shared;
      shared.set_dest(folder.path());
      shared.set_device_name("Studio");
      EventLog events;
      MemoryStream stream(c.bytes, 4096);
      auto outcome =
          run_receive_session(std::make_unique<StreamView>(stream), shared, events.sink(), VIA_LAN);
      std::string problem;
      if (outcome && c.error) problem += "succeeded, expected: " + c.error->substr(0, 100) + "\n";
      // An error compared with an empty optional is unequal, so this also catches a failure where
      // success was expected. The texts are cut to 100 characters because the deep value in an
      // error can run to more than 65,000.
      if (!outcome && outcome.error() != c.error) {
        problem += "failed with: " + outcome.error().substr(0, 100) +
                   "\nexpected: " + c.error.value_or("success").substr(0, 100) + "\n";
      }
      if (!stream.closed()) problem += "the stream was left open\n";
      if (folder.names() != c.stored) problem += "the folder holds something else\n";
      return problem;
    });
  }
}

// A stream that throws, as a library under a stream might.
class ThrowingStream final : public ByteStream {
 public:
  // `closed` is a reference to the caller's flag because the session owns the stream and may
  // destroy it before the test looks. The flag must outlive the session.
  explicit ThrowingStream(std::function<void()> thrower, bool& closed)
      : thrower_(std::move(thrower)), closed_(closed) {}
  Result<std::size_t> read_some(std::span<char>) override {
    thrower_();
    return 0;
  }
  Result<void> write_all(std::string_view) override { return {}; }
  Result<void> flush() override { return {}; }
  void cancel() override {}
  void close() override { closed_ = true; }

 private:
  std::function<void()> thrower_;
  bool& closed_;
};

TEST(ReceiveSessionGuard, AnExceptionBecomesTheSessionsFailure) {
  struct Case {
    std::function<void()> thrower;
    std::string error;
  };
  // The message of a standard exception is passed on with control characters escaped, so a newline
  // or terminal sequence cannot reach whoever prints the error. Running out of memory has a fixed
  // text, and the thrown int, which carries no message, gets the general one.
  const Case cases[] = {
      {[] { throw std::runtime_error("disk on fire"); }, "disk on fire"},
      {[] { throw std::runtime_error("two\nlines\x1b[2J"); }, "two\\nlines\\u{1b}[2J"},
      {[] { throw std::bad_alloc(); }, "out of memory"},
      {[] { throw 7; }, "unexpected failure in the receive session"},
  };
  for (const auto& c : cases) {
    TempDir folder;
    SharedSettings shared;
    shared.set_dest(folder.path());
    EventLog events;
    bool closed = false;
    Result<void> outcome;
    EXPECT_NO_THROW(outcome = run_receive_session(std::make_unique<ThrowingStream>(c.thrower, closed), shared,
                                                  events.sink(), VIA_LAN));
    ASSERT_FALSE(outcome) << c.error;
    EXPECT_EQ(outcome.error(), c.error);
    EXPECT_TRUE(closed) << c.error;
  }
}

TEST_F(ReceiveSession, BreakingAtEveryStepLeavesOnlyWholeVerifiedFiles) {
  // Every read, write and flush of a good conversation fails in turn: the
  // session ends with that failure, closes the stream, and leaves behind only
  // files that arrived whole and verified, never a temporary file.
  const std::string one = "first file", two(10'000, 'b');
  Script script;
  script.hello().file("one.txt", one).file("two.bin", two).file("bad.txt", "x", "00");
  script.frame(
      {{"t", "SUMMARY"}, {"files", Json::array({{{"name", "one.txt"}, {"sha256", sha256_hex(one)}}})}});
  script.bye();
  ASSERT_TRUE(run(script));
  // The undisturbed run counts the stream operations, and the loop then fails each of them once,
  // from 0 to steps - 1. The lower bound keeps the loop from passing because it had next to
  // nothing to do.
  const std::size_t steps = stream_.steps();
  ASSERT_GT(steps, 20u);

  // bad.txt is left out on purpose: it fails its hash check, so finding it after any step is as
  // wrong as finding a temporary file. A folder with one or both of these files missing is fine,
  // since the break may come before they are stored.
  const std::map<std::string, std::string> whole = {{"one.txt", one}, {"two.bin", two}};
  for (std::size_t step = 0; step < steps; ++step) {
    SCOPED_TRACE("step " + std::to_string(step));
    TempDir folder;
    SharedSettings shared;
    shared.set_dest(folder.path());
    EventLog events;
    MemoryStream stream(script.bytes(), 4096);
    stream.fail_step(step, "Connection reset by peer");
    auto outcome = run_receive_session(std::make_unique<StreamView>(stream), shared, events.sink(), VIA_LAN);
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error(), "Connection reset by peer");
    EXPECT_TRUE(stream.closed());
    for (const auto& name : folder.names()) {
      auto expected = whole.find(name);
      ASSERT_NE(expected, whole.end()) << name;
      EXPECT_EQ(folder.read(name), expected->second) << name;
    }
  }
}

TEST_F(ReceiveSession, BadFirstFrameIsAnsweredWithError) {
  ASSERT_FALSE(run(Script().frame({{"t", "FILE"}})));
  ASSERT_EQ(answers_.size(), 1u);
  // The peer is told less than the caller: the returned error also names the type that came, as in
  // the first case of FailureTexts. No SessionStarted is sent, because the session counts as
  // started only after a valid HELLO.
  EXPECT_EQ(answers_[0], R"({"code":"protocol","msg":"expected HELLO","t":"ERROR"})");
  EXPECT_TRUE(events_.take().empty());
}

TEST_F(ReceiveSession, FileWithoutSizeCreatesNothingAndWritesNothing) {
  ASSERT_FALSE(run(Script().hello().frame({{"t", "FILE"}, {"name", "a"}})));
  // READY would invite the content, so it must not be sent for a FILE that is refused.
  EXPECT_EQ(answers_.size(), 1u) << "only WELCOME";
  EXPECT_TRUE(TempDir::names_in(folder_ / "inbox").empty());
}

TEST_F(ReceiveSession, FileWithoutNameIsStoredAsFileBin) {
  Script script;
  script.hello()
      .frame({{"t", "FILE"}, {"size", 1}})
      .raw("z")
      .frame({{"t", "VERIFY"}, {"sha256", sha256_hex("z")}});
  // The fallback name also counts in the summary, so a sender that gave no name can still have the
  // file checked as file.bin.
  script.frame(
      {{"t", "SUMMARY"}, {"files", Json::array({{{"name", "file.bin"}, {"sha256", sha256_hex("z")}}})}});
  ASSERT_TRUE(run(script.bye()));
  EXPECT_EQ(folder_.read("inbox/file.bin"), "z");
  EXPECT_EQ(answers_.back(), R"({"failed":0,"mismatch":[],"ok":true,"t":"SUMMARY_ACK","verified":1})");
}

TEST_F(ReceiveSession, DestinationThatCannotBeCreatedEndsBeforeWelcome) {
  // A regular file in the middle of the path makes creating the folder fail. The peer gets no
  // answer at all, not even an ERROR frame.
  folder_.write("blocker", "a file where a folder should be");
  shared_.set_dest(folder_ / "blocker" / "inbox");
  auto outcome = run(Script().hello());
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error(), "Not a directory");
  EXPECT_TRUE(answers_.empty());
}

TEST_F(ReceiveSession, ClosesTheStreamOnEveryWayOut) {
  // A normal end, a protocol error and a stream that ends before the first frame. The outcomes are
  // ignored because other tests check them.
  for (const Script& script : {Script().hello().bye(), Script().frame({{"t", "x"}}), Script()}) {
    (void)run(script);
    EXPECT_TRUE(stream_.closed());
  }
}

TEST(QuoteMessageType, NonPrintableCharactersAreEscaped) {
  EXPECT_EQ(quote_message_type("PING"), "\"PING\"");
  EXPECT_EQ(quote_message_type("caf\xC3\xA9"), "\"caf\xC3\xA9\"");
  EXPECT_EQ(quote_message_type("\x1b[0m"), "\"\\u{1b}[0m\"");
  // The literal is split because b is a hexadecimal digit and would otherwise be read as part of
  // the \xA0 escape.
  EXPECT_EQ(quote_message_type("a\xC2\xA0"
                               "b"),
            "\"a\\u{a0}b\"");
  EXPECT_EQ(quote_message_type("\xE2\x80\x8B"), "\"\\u{200b}\"");
}

}  // namespace
}  // namespace kesto
