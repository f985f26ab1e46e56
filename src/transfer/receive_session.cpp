/*
 * Holds the receiver's side of the conversation with one sender. run_receive_session lists the
 * stream in the registry, runs a Session on it, turns exceptions into failures and closes the
 * stream. The Session answers "HELLO" with "WELCOME", then handles one message at a time until
 * "BYE" or a failure. Each "FILE" is an exchange of its own: "READY", the raw content, "VERIFY"
 * and "RESULT". Files that pass are recorded in received_, against which a "SUMMARY" is checked.
 */
#include "transfer/receive_session.h"

#include <exception>
#include <filesystem>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "common/text_controls.h"
#include "common/utf8.h"
#include "platform/fs.h"
#include "transfer/file_content.h"
#include "transfer/file_names.h"
#include "transfer/frames.h"
#include "transfer/summary_check.h"
#include "transfer/temporary_file.h"

namespace kesto {

namespace {

bool is_message(const Json& value, std::string_view type) {
  // A missing "t" equals no type, so such a message is never taken for the expected one.
  return string_member(value, "t") == type;
}

// The session's own state between "HELLO" and "BYE".
class Session {
 public:
  // Keeps references and a view, so the stream, the settings and the text of `via` must outlive
  // the session.
  Session(ByteStream& stream, SharedSettings& shared, EventSink sink, std::string_view via)
      : stream_(stream), shared_(shared), sink_(std::move(sink)), via_(via) {}

  // A hash mismatch does not end this loop, since receive_file reports it to the sender and
  // returns success. A message without a type falls through to the failure as "".
  Result<void> run() {
    if (auto opened = open(); !opened) return opened;
    for (;;) {
      auto message = read_frame(stream_);
      if (!message) return failure(message.error());
      const std::string type = string_member(*message, "t").value_or("");
      if (type == "FILE") {
        if (auto received = receive_file(*message); !received) return received;
      } else if (type == "SUMMARY") {
        if (auto answered = answer_summary(*message); !answered) return answered;
      } else if (type == "BYE") {
        sink_.send(server_event::SessionEnded{});
        return {};
      } else {
        return failure("unexpected message type " + quote_message_type(type));
      }
    }
  }

 private:
  Result<void> open() {
    auto hello = read_frame(stream_);
    if (!hello) return failure(hello.error());
    // The sender is told why before the session fails; the failure text shows the type it sent as
    // JSON, or null.
    if (!is_message(*hello, "HELLO")) {
      const Json error = {{"code", "protocol"}, {"msg", "expected HELLO"}, {"t", "ERROR"}};
      if (auto written = write_frame(stream_, error); !written) return written;
      const Json* type = find_member(*hello, "t");
      return failure("expected HELLO, got " + (type != nullptr ? to_wire_json(*type) : "null"));
    }
    const std::string device = string_member(*hello, "device").value_or("Unknown device");
    // Taken once, so every file of the session goes to the same folder even if the settings change
    // meanwhile; the summary check relies on that.
    SettingsSnapshot settings = shared_.snapshot();
    dest_ = std::move(settings.dest);
    const std::string receiver_name = std::move(settings.device_name);
    // The folder is made before its free space is asked for and before the sender is welcomed.
    // Unknown free space is sent as 0.
    if (auto prepared = prepare_destination(dest_); !prepared) return prepared;
    const std::uint64_t free_bytes = platform::free_space_bytes(dest_).value_or(0);
    const Json welcome = {{"dest", platform::path_to_text(dest_)},
                          {"free_bytes", free_bytes},
                          {"name", receiver_name},
                          {"t", "WELCOME"},
                          {"v", 1}};
    if (auto written = write_frame(stream_, welcome); !written) return written;
    sink_.send(server_event::SessionStarted{device, std::string(via_),
                                            non_negative_integer_member(*hello, "files").value_or(0),
                                            non_negative_integer_member(*hello, "bytes").value_or(0)});
    return {};
  }

  // Two names are in use: `safe` for the disk and the events, and the raw `name` for the record,
  // because the summary lists files as the sender wrote them.
  Result<void> receive_file(const Json& announcement) {
    const std::string name = string_member(announcement, "name").value_or("file.bin");
    const std::string safe = sanitize_file_name(name);
    const auto size = non_negative_integer_member(announcement, "size");
    // The content carries no end mark, so only the size tells where it stops and "VERIFY" begins.
    if (!size) return failure("FILE without size");
    const std::string kind = string_member(announcement, "kind").value_or("other");

    sink_.send(server_event::FileStarted{safe, kind, *size});
    if (auto written = write_frame(stream_, Json{{"t", "READY"}}); !written) return written;

    // From here until commit, each early return deletes the temporary file through its destructor.
    // Failures also end the session, as content left unread would be taken for a frame.
    auto temporary = TemporaryFile::create(dest_, safe);
    if (!temporary) return failure(temporary.error());
    auto computed = receive_file_content(stream_, temporary->file(), *size, safe, buffer(), sink_);
    if (!computed) return failure(computed.error());

    auto verify = read_frame(stream_);
    if (!verify) return failure(verify.error());
    if (!is_message(*verify, "VERIFY")) return failure("expected VERIFY");
    if (!hashes_match(string_member(*verify, "sha256").value_or(""), *computed)) {
      // Deleted before the sender hears of the mismatch. The session then goes on with the next
      // message.
      temporary->discard();
      const Json result = {
          {"ok", false}, {"reason", "hash_mismatch"}, {"sha256", *computed}, {"t", "RESULT"}};
      if (auto written = write_frame(stream_, result); !written) return written;
      sink_.send(server_event::FileFinished{safe, *computed, "", "hash mismatch", false});
      return {};
    }

    // Renamed before "ok" is sent, so the sender is never told of success for a file without its
    // final name.
    auto final_path = temporary->commit(dest_, safe);
    if (!final_path) return failure(final_path.error());
    const std::string saved = platform::path_to_text(final_path->filename());
    const Json result = {{"ok", true}, {"sha256", *computed}, {"t", "RESULT"}};
    if (auto written = write_frame(stream_, result); !written) return written;
    sink_.send(server_event::FileFinished{safe, *computed, saved, "", true});
    // Only the file name is kept, possibly a numbered one such as "a (2).txt"; the check joins it
    // with dest_ again.
    received_.add(name, *computed, final_path->filename());
    return {};
  }

  Result<void> answer_summary(const Json& summary) {
    // The entries are looked at where they are: copying a peer's value would
    // recurse as deep as the peer nested it.
    static const Json no_entries;
    const Json* files = find_member(summary, "files");
    SummaryCheck check = received_.check(files != nullptr ? *files : no_entries, dest_);
    const Json ack = {{"failed", check.failed},
                      {"mismatch", check.mismatched},
                      {"ok", check.failed == 0},
                      {"t", "SUMMARY_ACK"},
                      {"verified", check.verified}};
    if (auto written = write_frame(stream_, ack); !written) return written;
    // The names can be moved out now, since the acknowledgement built from them has been written.
    sink_.send(server_event::Summary{std::move(check.mismatched), check.verified, check.failed});
    return {};
  }

  // One chunk buffer for the whole session, allocated when the first file arrives.
  std::span<char> buffer() {
    // The memory is left uninitialised, which saves clearing 1 MiB; only bytes a read has filled
    // are used.
    if (!buffer_) buffer_ = std::make_unique_for_overwrite<char[]>(CHUNK_SIZE);
    return {buffer_.get(), CHUNK_SIZE};
  }

  ByteStream& stream_;
  SharedSettings& shared_;
  EventSink sink_;
  std::string_view via_;
  std::filesystem::path dest_;
  ReceivedFiles received_;
  std::unique_ptr<char[]> buffer_;
};

}  // namespace

// The type comes from the peer and ends up in a one-line message, so quotes and backslashes get a
// backslash and unprintable characters are escaped: A"B becomes "A\"B".
std::string quote_message_type(std::string_view type) {
  std::string quoted = "\"";
  for (std::size_t i = 0; i < type.size();) {
    const auto decoded = decode_utf8_at(type, i);
    const char32_t c = decoded ? decoded->code_point : U'\uFFFD';
    // A byte that does not decode is shown as U+FFFD and skipped alone, so the loop always moves
    // on.
    i += decoded ? decoded->length : 1;
    if (c == '"' || c == '\\') {
      quoted += '\\';
      quoted += static_cast<char>(c);
    } else if (is_unprintable(c)) {
      append_escaped(quoted, c);
    } else {
      append_utf8(quoted, c);
    }
  }
  return quoted + "\"";
}

Result<void> run_receive_session(std::unique_ptr<ByteStream> stream, SharedSettings& shared, EventSink sink,
                                 std::string_view via, SessionRegistry* registry) {
  std::optional<SessionRegistry::Membership> membership;
  if (registry != nullptr) membership.emplace(*registry, *stream);
  // Nothing may leave a session's thread as an exception: whatever a library
  // or the allocator throws becomes this session's failure, after the stream
  // is closed like on every other way out.
  Result<void> outcome;
  try {
    // The Session is destroyed at the end of this block, and its temporary files before that, so
    // they are dealt with before the registry sees the session end.
    Session session(*stream, shared, std::move(sink), via);
    outcome = session.run();
  } catch (const std::bad_alloc&) {
    outcome = failure("out of memory");
  } catch (const std::exception& error) {
    outcome = failure(escape_unprintable(error.what()));
  } catch (...) {
    outcome = failure("unexpected failure in the receive session");
  }
  // Success and every handler lead here. The entry goes first, so end_all cannot reach a stream
  // that is closed or destroyed.
  membership.reset();
  stream->close();
  return outcome;
}

}  // namespace kesto
