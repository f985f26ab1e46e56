/*
 * Exercises the copying of one file's bytes from a stream into a temporary file, along with the
 * hash, progress events and log line that come out of it, and the comparison of a sent hash with a
 * computed one. The fixture's receive() creates the temporary file and passes its handle, the
 * shared buffer and the event sink on, then keeps the file's owner so that a test can inspect or
 * drop it afterwards.
 */
#include "transfer/file_content.h"

#include <gtest/gtest.h>

#include <memory>
#include <regex>
#include <vector>

#include "support/event_log.h"
#include "support/memory_stream.h"
#include "support/temp_dir.h"
#include "transfer/sha256.h"
#include "transfer/temporary_file.h"

namespace kesto {
namespace {

using testing::EventLog;
using testing::MemoryStream;
using testing::TempDir;

class ReceiveFileContent : public ::testing::Test {
 protected:
  Result<std::string> receive(MemoryStream& stream, std::uint64_t size, const std::string& name = "IMG.jpg") {
    temporary_ = std::make_unique<Result<TemporaryFile>>(TemporaryFile::create(folder_.path(), name));
    return receive_file_content(stream, (*temporary_)->file(), size, name, buffer_, events_.sink());
  }

  TempDir folder_;
  EventLog events_;
  std::vector<char> buffer_ = std::vector<char>(CHUNK_SIZE);
  // Declared after folder_, so it is destroyed first and removes its file while the folder still
  // exists.
  std::unique_ptr<Result<TemporaryFile>> temporary_;
};

TEST_F(ReceiveFileContent, WritesHashesAndLeavesTheNextFrameInTheStream) {
  // The 17 extra bytes leave a short final chunk after three full ones, and "NEXT" stands for data
  // that belongs to the following frame and must not be consumed.
  const std::string content(3 * CHUNK_SIZE + 17, 'k');
  MemoryStream stream(content + "NEXT");
  auto hash = receive(stream, content.size());
  ASSERT_TRUE(hash) << hash.error();
  EXPECT_EQ(*hash, sha256_hex(content));
  EXPECT_EQ(stream.unread(), 4u);
  EXPECT_EQ(folder_.read("IMG.jpg.part"), content);

  // Progress events (one per 100 ms, so a fast transfer gives only the one for the final chunk),
  // then the log line. How long the transfer takes depends on the machine and on the build.
  auto events = events_.take();
  // With fewer than two events, size() - 2 below would wrap round to a huge index.
  ASSERT_GE(events.size(), 2u);
  for (std::size_t i = 0; i + 1 < events.size(); ++i) {
    const auto& progress = std::get<server_event::FileProgress>(events[i]);
    EXPECT_EQ(progress.name, "IMG.jpg");
    EXPECT_EQ(progress.total, content.size());
    EXPECT_GT(progress.speed, 0.0);
  }
  EXPECT_EQ(std::get<server_event::FileProgress>(events[events.size() - 2]).received, content.size());
  const auto& log = std::get<server_event::Log>(events.back());
  // Only the times and the speed vary; 3.1 MB follows from three chunks plus 17 bytes, so this
  // pattern depends on CHUNK_SIZE.
  EXPECT_TRUE(std::regex_match(log.line, std::regex(R"(IMG\.jpg: 3\.1 MB in \d+\.\ds \(\d+\.\d MB/s\))")))
      << log.line;
  EXPECT_EQ(events_.repaints(), static_cast<int>(events.size()));
}

TEST_F(ReceiveFileContent, EmptyFile) {
  MemoryStream stream("NEXT");
  auto hash = receive(stream, 0, "empty.txt");
  EXPECT_EQ(hash.value(), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  auto events = events_.take();
  ASSERT_EQ(events.size(), 1u) << "no progress for zero bytes";
  EXPECT_EQ(std::get<server_event::Log>(events[0]).line, "empty.txt: 0.0 MB in 0.0s (0.0 MB/s)");
  EXPECT_EQ(stream.unread(), 4u);
}

TEST_F(ReceiveFileContent, StreamEndingMidFile) {
  MemoryStream stream(std::string(5000, 'x'), 1000);
  auto hash = receive(stream, 10000, "clip.mov");
  ASSERT_FALSE(hash);
  EXPECT_EQ(hash.error(), "connection closed mid-file (5000/10000 bytes of clip.mov)");
  temporary_.reset();
  EXPECT_TRUE(folder_.names().empty()) << "the temporary file goes with its owner";
}

TEST_F(ReceiveFileContent, ReadErrorPassesThrough) {
  MemoryStream stream(std::string(100, 'x'));
  // The stream's own text must come back without a prefix or the file name added.
  stream.fail_reads_at(40, "Connection reset by peer");
  EXPECT_EQ(receive(stream, 100).error(), "Connection reset by peer");
}

TEST(HashesMatch, Table) {
  const std::string hash = sha256_hex("x");
  std::string upper = hash;
  // Hex digits are ASCII, so no char is negative here and toupper is well defined.
  for (char& c : upper) c = static_cast<char>(std::toupper(c));
  struct Case {
    std::string sent;
    bool match;
    const char* why;
  };
  const Case cases[] = {
      {hash, true, "the same digits"},
      {upper, true, "upper-case letters"},
      {hash.substr(0, 63), false, "63 digits"},
      {hash + "0", false, "65 digits"},
      {"", false, "nothing"},
      {sha256_hex("y"), false, "another hash"},
  };
  for (const auto& c : cases) EXPECT_EQ(hashes_match(c.sent, hash), c.match) << c.why;
}

}  // namespace
}  // namespace kesto
