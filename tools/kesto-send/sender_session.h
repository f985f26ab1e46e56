// The phone's side of one conversation: greet the receiver, send each file
// with its hash, check the batch, say goodbye.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "outgoing_file.h"
#include "transfer/byte_stream.h"

namespace kesto::send {

struct FileResult {
  bool verified = false;
  // The receiver's "reason" when it did not store the file.
  std::string reason;
  // The hash this side computed and announced in "VERIFY".
  std::string sha256;
};

struct SummaryResult {
  std::uint64_t verified = 0;
  std::uint64_t failed = 0;
  std::vector<std::string> mismatched;
};

struct BatchResult {
  std::size_t verified = 0;
  std::size_t failed = 0;
  // Empty when the batch was too large for one "SUMMARY" frame.
  std::optional<SummaryResult> summary;

  bool all_verified() const { return failed == 0 && (!summary || summary->failed == 0); }
};

// What the conversation tells whoever shows it. Calls come in conversation order
// on the sending thread.
class SendObserver {
 public:
  virtual ~SendObserver() = default;
  virtual void welcomed(std::string_view receiver_name) = 0;
  // `index` counts from 0 up to `count` - 1.
  virtual void file_started(const OutgoingFile& file, std::size_t index, std::size_t count) = 0;
  // `sent` content bytes of the file are on their way; called once per chunk.
  virtual void content_sent(const OutgoingFile& file, std::uint64_t sent) = 0;
  virtual void file_finished(const OutgoingFile& file, const FileResult& result) = 0;
  virtual void summary_checked(const SummaryResult& summary) = 0;
};

struct SendRequest {
  std::string device_name;
  std::vector<OutgoingFile> files;
};

// Sends the files in order over `stream`, then "BYE", and closes the stream.
// A file the receiver rejects counts as failed and the batch goes on; any
// other trouble (a file that cannot be read, a broken connection, an answer
// out of place) ends the conversation with one line of text.
[[nodiscard]] Result<BatchResult> send_batch(ByteStream& stream, const SendRequest& request,
                                             SendObserver& observer);

}  // namespace kesto::send
