/*
 * Carries one batch over a byte stream as a fixed exchange of JSON frames, with raw file content
 * in between. A Conversation greets the receiver, takes each file in turn through announcement,
 * content and verdict, then has the batch checked as a whole and says goodbye. Where an answer is
 * due, it is read before anything more is written, so the order of calls is the protocol itself.
 * The first failure passes up through Result as text and ends the run, while a rejected file is
 * only counted.
 */
#include "sender_session.h"

#include <algorithm>
#include <memory>

#include "platform/fs.h"
#include "transfer/frames.h"
#include "transfer/sha256.h"
#include "transfer/wire_json.h"

namespace kesto::send {

namespace {

// Large enough that a big file costs few system calls per megabyte, small
// enough that hashing a chunk stays in the processor's cache.
constexpr std::size_t CHUNK_SIZE = 1 << 20;

// What read_frame reports when the stream ends before a whole frame.
constexpr std::string_view END_OF_STREAM = "failed to fill whole buffer";

// Matches by text, so END_OF_STREAM must stay word for word what read_frame reports; other errors
// pass through unchanged.
std::string describe_read_failure(const std::string& error) {
  return error == END_OF_STREAM ? "the receiver closed the connection" : error;
}

// An unexpected answer as it came, cut short at a character boundary.
std::string message_text(const Json& message) {
  constexpr std::size_t SHOWN = 200;
  std::string text = to_wire_json(message);
  if (text.size() <= SHOWN) return text;
  // Bytes of the form 10xxxxxx continue a UTF-8 character. If a two-byte character fills bytes 199
  // and 200, the cut steps back from 200 to 199, and the whole character is dropped instead of
  // half of it being kept.
  std::size_t cut = SHOWN;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return text.substr(0, cut) + "...";
}

// Holds references only, so stream, request and observer must outlive it. One object serves one
// run, since a completed run closes the stream.
class Conversation {
 public:
  Conversation(ByteStream& stream, const SendRequest& request, SendObserver& observer)
      : stream_(stream),
        request_(request),
        observer_(observer),
        buffer_(std::make_unique_for_overwrite<char[]>(CHUNK_SIZE)) {}

  Result<BatchResult> run() {
    if (auto greeted = greet(); !greeted) return failure(greeted.error());
    BatchResult batch;
    Json summary_entries = Json::array();
    for (std::size_t index = 0; index < request_.files.size(); ++index) {
      const OutgoingFile& file = request_.files[index];
      observer_.file_started(file, index, request_.files.size());
      auto result = send_file(file);
      if (!result) return failure(result.error());
      // The conditional picks which counter to raise, so each finished file lands in exactly one
      // of the two.
      ++(result->verified ? batch.verified : batch.failed);
      // Rejected files belong to the batch too; the receiver's check then counts them as failed.
      summary_entries.push_back({{"name", file.name}, {"sha256", result->sha256}});
      observer_.file_finished(file, *result);
    }
    // Runs even for an empty batch, with an empty list of files.
    auto summary = check_summary(std::move(summary_entries));
    if (!summary) return failure(summary.error());
    batch.summary = std::move(*summary);
    if (auto said = write_frame(stream_, Json{{"t", "BYE"}}); !said) {
      return failure("saying BYE: " + said.error());
    }
    stream_.close();
    return batch;
  }

 private:
  Result<void> greet() {
    // Adds up the sizes recorded when the files were described; send_content later holds each file
    // to that same size.
    std::uint64_t total = 0;
    for (const auto& file : request_.files) total += file.size;
    const Json hello = {
        {"t", "HELLO"}, {"device", request_.device_name}, {"files", request_.files.size()}, {"bytes", total}};
    if (auto sent = write_frame(stream_, hello); !sent) return failure("sending HELLO: " + sent.error());
    auto answer = read_frame(stream_);
    if (!answer) return failure("waiting for WELCOME: " + describe_read_failure(answer.error()));
    const std::string type = string_member(*answer, "t").value_or("");
    if (type == "ERROR") {
      return failure("the receiver refused the connection: " + string_member(*answer, "msg").value_or(""));
    }
    if (type != "WELCOME") return failure("expected WELCOME, got " + message_text(*answer));
    observer_.welcomed(string_member(*answer, "name").value_or(""));
    return {};
  }

  // An answer of the given type, or a failure that says what came instead.
  Result<Json> expect(std::string_view type, const OutgoingFile& file) {
    auto answer = read_frame(stream_);
    if (!answer) {
      return failure("waiting for " + std::string(type) + " for " + file.name + ": " +
                     describe_read_failure(answer.error()));
    }
    // A frame without "t" compares unequal to every type, so it fails here too.
    if (string_member(*answer, "t") != type) {
      return failure("expected " + std::string(type) + " for " + file.name + ", got " +
                     message_text(*answer));
    }
    return answer;
  }

  Result<FileResult> send_file(const OutgoingFile& file) {
    const Json announcement = {{"t", "FILE"}, {"name", file.name}, {"size", file.size}, {"kind", file.kind}};
    if (auto sent = write_frame(stream_, announcement); !sent) {
      return failure("sending " + file.name + ": " + sent.error());
    }
    // Content must wait for READY: it goes out without a frame of its own, and the receiver knows
    // its length only from the announced size.
    if (auto ready = expect("READY", file); !ready) return failure(ready.error());
    auto sha256 = send_content(file);
    if (!sha256) return failure(sha256.error());
    if (auto sent = write_frame(stream_, Json{{"t", "VERIFY"}, {"sha256", *sha256}}); !sent) {
      return failure("sending " + file.name + ": " + sent.error());
    }
    auto answer = expect("RESULT", file);
    if (!answer) return failure(answer.error());
    FileResult result;
    // Only a boolean true verifies the file; a missing "ok", a 1 or the text "true" counts as a
    // rejection.
    const auto ok = answer->find("ok");
    result.verified = ok != answer->end() && ok->is_boolean() && ok->get<bool>();
    if (!result.verified) result.reason = string_member(*answer, "reason").value_or("rejected");
    result.sha256 = std::move(*sha256);
    return result;
  }

  // Streams exactly file.size bytes, hashing the same buffer that is sent.
  Result<std::string> send_content(const OutgoingFile& file) {
    auto opened = platform::ReadFile::open(file.path);
    if (!opened) return failure("cannot open " + platform::path_to_text(file.path) + ": " + opened.error());
    Sha256 hash;
    std::uint64_t sent = 0;
    // An empty file skips the loop: no content is sent or reported, and VERIFY carries the hash of
    // zero bytes.
    while (sent < file.size) {
      // The minimum is taken in 64 bits before narrowing. With full reads, 2,500,000 bytes go out
      // as 1,048,576 twice and then 402,848; bytes appended to the file meanwhile are never read.
      const auto wanted = static_cast<std::size_t>(std::min<std::uint64_t>(file.size - sent, CHUNK_SIZE));
      auto got = opened->read_some(std::span(buffer_.get(), wanted));
      if (!got) return failure("reading " + platform::path_to_text(file.path) + ": " + got.error());
      // A read of 0 means the file ended early. Without this return the loop would spin forever,
      // as sent could no longer reach file.size.
      if (*got == 0) {
        return failure(platform::path_to_text(file.path) + " shrank while being sent (" +
                       std::to_string(sent) + " of " + std::to_string(file.size) + " bytes)");
      }
      // A read may give less than wanted, so only the bytes received are hashed and sent.
      const std::string_view chunk(buffer_.get(), *got);
      hash.update(chunk);
      if (auto written = stream_.write_all(chunk); !written) {
        return failure("sending " + file.name + ": " + written.error());
      }
      sent += *got;
      // Reports the running total for this file, not the size of the last chunk.
      observer_.content_sent(file, sent);
    }
    return hash.finish_hex();
  }

  // Asks the receiver to check the whole batch, when the request fits in one frame.
  Result<std::optional<SummaryResult>> check_summary(Json entries) {
    const Json request = {{"t", "SUMMARY"}, {"files", std::move(entries)}};
    // An oversized request is no failure: an empty optional comes back, the observer hears
    // nothing, and run goes on to BYE.
    if (to_wire_json(request).size() > MAX_FRAME_LENGTH) return std::optional<SummaryResult>();
    if (auto sent = write_frame(stream_, request); !sent) return failure("sending SUMMARY: " + sent.error());
    auto answer = read_frame(stream_);
    if (!answer) return failure("waiting for SUMMARY_ACK: " + describe_read_failure(answer.error()));
    if (string_member(*answer, "t") != "SUMMARY_ACK") {
      return failure("expected SUMMARY_ACK, got " + message_text(*answer));
    }
    SummaryResult summary;
    // A count that cannot be read becomes 0 and does not end the run.
    summary.verified = non_negative_integer_member(*answer, "verified").value_or(0);
    summary.failed = non_negative_integer_member(*answer, "failed").value_or(0);
    // The list is optional: if absent or not an array, mismatched stays empty, and entries that
    // are not strings are skipped.
    if (const auto found = answer->find("mismatch"); found != answer->end() && found->is_array()) {
      for (const auto& name : *found) {
        if (name.is_string()) summary.mismatched.push_back(name.get<std::string>());
      }
    }
    observer_.summary_checked(summary);
    return summary;
  }

  ByteStream& stream_;
  const SendRequest& request_;
  SendObserver& observer_;
  std::unique_ptr<char[]> buffer_;
};

}  // namespace

Result<BatchResult> send_batch(ByteStream& stream, const SendRequest& request, SendObserver& observer) {
  return Conversation(stream, request, observer).run();
}

}  // namespace kesto::send
