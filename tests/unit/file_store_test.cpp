/*
 * Follows a received file through the store: its name is made harmless, its bytes go into a
 * temporary file that removes itself unless committed, commit picks a free final name, and the
 * sender's summary is checked against the records kept. The tests use real files in temporary
 * folders, with an in-memory stream in place of the connection. Much of what they guard is that
 * existing files are not overwritten and that a failed transfer leaves nothing behind.
 */
#include "transfer/file_store.h"

#include <gtest/gtest.h>

#include "support/event_log.h"
#include "support/memory_stream.h"
#include "support/temp_dir.h"
#include "transfer/sha256.h"

namespace kesto {
namespace {

using testing::EventLog;
using testing::MemoryStream;
using testing::TempDir;

TEST(SanitizeFileName, Table) {
  struct Case {
    std::string name;
    std::string safe;
    const char* why;
  };
  const Case cases[] = {
      {"IMG_0001.HEIC", "IMG_0001.HEIC", "an ordinary name stays"},
      {"photos/2024/IMG_0001.HEIC", "IMG_0001.HEIC", "folder parts go"},
      {"photos\\2024\\IMG_0001.HEIC", "IMG_0001.HEIC", "backslash is a separator too"},
      {"a:b?.txt", "a_b_.txt", "characters Windows forbids"},
      {"\"*<>|", "_____", "every forbidden character is one underscore"},
      {"tab\there", "tab_here", "controls become underscores"},
      {std::string("nul\0x", 5), "nul_x", "even U+0000"},
      {"report. .", "report. ", "trailing dots go after trimming; the space that becomes last stays"},
      {"...", "file.bin", "only dots"},
      {"   ", "file.bin", "only spaces"},
      {"photos/", "file.bin", "ends with a separator"},
      {"..", "file.bin", "no way up the tree"},
      {"../../etc/passwd", "passwd", "no way out of the folder"},
      {"", "file.bin", "empty"},
      {"\xC2\xA0name\xE3\x80\x80", "name", "Unicode white space is trimmed"},
      {"Caf\xC3\xA9 \xF0\x9F\x93\xB7.jpg", "Caf\xC3\xA9 \xF0\x9F\x93\xB7.jpg", "non-ASCII stays"},
      {"CON", "CON", "no check for device names"},
  };
  for (const auto& c : cases) EXPECT_EQ(sanitize_file_name(c.name), c.safe) << c.why;
}

TEST(UniqueTargetPath, TakesTheNextFreeNumber) {
  TempDir dir;
  struct Case {
    std::string safe;
    std::vector<std::string> taken;
    std::string chosen;
  };
  const Case cases[] = {
      {"IMG.jpg", {}, "IMG.jpg"},
      {"IMG.jpg", {"IMG.jpg"}, "IMG (2).jpg"},
      {"IMG.jpg", {"IMG.jpg", "IMG (2).jpg"}, "IMG (3).jpg"},
      {"archive.tar.gz", {"archive.tar.gz"}, "archive.tar (2).gz"},
      {".profile", {".profile"}, ".profile (2)"},
      {"README", {"README"}, "README (2)"},
  };
  for (const auto& c : cases) {
    // A fresh folder for each row, or names taken in one would shift the number expected in the
    // next.
    TempDir folder;
    for (const auto& name : c.taken) folder.write(name, "x");
    EXPECT_EQ(unique_target_path(folder.path(), c.safe), folder / c.chosen) << c.safe;
  }
}

TEST(UniqueTargetPath, FoldersAndDanglingLinksCountAsTaken) {
  TempDir folder;
  std::filesystem::create_directory(folder / "shots.png");
  // The link's target does not exist, so a check that follows links would call this name free,
  // though the entry is there.
  std::filesystem::create_symlink(folder / "nowhere", folder / "shots (2).png");
  EXPECT_EQ(unique_target_path(folder.path(), "shots.png"), folder / "shots (3).png");
}

TEST(TemporaryFile, NeverSharesANameAndCleansUp) {
  TempDir folder;
  // Occupies the name of attempt 0, so the two files below must move on to 1 and 2.
  folder.write("a.txt.part", "leftover of an earlier transfer");
  {
    auto first = TemporaryFile::create(folder.path(), "a.txt");
    auto second = TemporaryFile::create(folder.path(), "a.txt");
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->path(), folder / "a.txt.1.part");
    EXPECT_EQ(second->path(), folder / "a.txt.2.part");
  }
  // Leaving the block destroyed both owners and with them their files, but not the leftover, which
  // neither had created.
  EXPECT_EQ(folder.names(), std::set<std::string>{"a.txt.part"});
  EXPECT_EQ(folder.read("a.txt.part"), "leftover of an earlier transfer");
}

TEST(TemporaryFile, CommitNeverReplacesAnExistingFile) {
  TempDir folder;
  folder.write("IMG.jpg", "older");
  auto temporary = TemporaryFile::create(folder.path(), "IMG.jpg");
  ASSERT_TRUE(temporary);
  ASSERT_TRUE(temporary->file().write_all("newer"));
  // IMG.jpg is taken, so commit moves to the next number instead of replacing it.
  auto final_path = temporary->commit(folder.path(), "IMG.jpg");
  ASSERT_TRUE(final_path) << final_path.error();
  EXPECT_EQ(*final_path, folder / "IMG (2).jpg");
  // Assigning ends the previous owner, whose clean-up would delete the file if commit had left it
  // in charge.
  temporary = TemporaryFile::create(folder.path(), "other");  // the committed file must survive this
  EXPECT_EQ(folder.read("IMG.jpg"), "older");
  EXPECT_EQ(folder.read("IMG (2).jpg"), "newer");
}

TEST(TemporaryFile, FailsWithTheSystemsTextInAMissingFolder) {
  TempDir folder;
  // The missing folder is not created; the error is the system's text alone, with no path in it.
  auto temporary = TemporaryFile::create(folder / "gone", "a.txt");
  ASSERT_FALSE(temporary);
  EXPECT_EQ(temporary.error(), "No such file or directory");
}

class ReceiveFileContent : public ::testing::Test {
 protected:
  // The owner is kept in temporary_ past the return, since the .part file disappears with it and a
  // test may read the file afterwards.
  Result<std::string> receive(MemoryStream& stream, std::uint64_t size, const std::string& name = "IMG.jpg") {
    temporary_ = std::make_unique<Result<TemporaryFile>>(TemporaryFile::create(folder_.path(), name));
    return receive_file_content(stream, (*temporary_)->file(), size, name, buffer_, events_.sink());
  }

  TempDir folder_;
  EventLog events_;
  std::vector<char> buffer_ = std::vector<char>(CHUNK_SIZE);
  std::unique_ptr<Result<TemporaryFile>> temporary_;
};

TEST_F(ReceiveFileContent, WritesHashesAndLeavesTheNextFrameInTheStream) {
  // Not a multiple of CHUNK_SIZE, so the last read has to be limited to 17 bytes; taking a full
  // chunk would swallow "NEXT".
  const std::string content(3 * CHUNK_SIZE + 17, 'k');
  MemoryStream stream(content + "NEXT");
  auto hash = receive(stream, content.size());
  ASSERT_TRUE(hash) << hash.error();
  EXPECT_EQ(*hash, sha256_hex(content));
  EXPECT_EQ(stream.unread(), 4u);
  EXPECT_EQ(folder_.read("IMG.jpg.part"), content);

  // A fast transfer gives one progress event, for the final chunk, then the log line.
  auto events = events_.take();
  ASSERT_EQ(events.size(), 2u);
  const auto& progress = std::get<server_event::FileProgress>(events[0]);
  EXPECT_EQ(progress.name, "IMG.jpg");
  EXPECT_EQ(progress.received, content.size());
  EXPECT_EQ(progress.total, content.size());
  EXPECT_GT(progress.speed, 0.0);
  const auto& log = std::get<server_event::Log>(events[1]);
  EXPECT_TRUE(log.line.starts_with("IMG.jpg: 3.1 MB in 0.0s (")) << log.line;
  EXPECT_EQ(events_.repaints(), 2);
}

TEST_F(ReceiveFileContent, EmptyFile) {
  // A size of 0 must leave the stream untouched: all four bytes are still unread at the end.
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
  // The file stays while its owner lives, so the owner is dropped before the folder is listed.
  temporary_.reset();
  EXPECT_TRUE(folder_.names().empty()) << "the temporary file goes with its owner";
}

TEST_F(ReceiveFileContent, ReadErrorPassesThrough) {
  MemoryStream stream(std::string(100, 'x'));
  stream.fail_reads_at(40, "Connection reset by peer");
  EXPECT_EQ(receive(stream, 100).error(), "Connection reset by peer");
}

TEST(CheckSummary, FirstRecordOfANameDecides) {
  TempDir folder;
  folder.write("IMG.jpg", "one");
  folder.write("IMG (2).jpg", "two");
  folder.write("a.txt", "a");
  // Each record pairs the name as sent with the hash and the path it was stored under; IMG.jpg
  // arrived twice and was stored under two names.
  const std::vector<ReceivedFile> received = {
      {"IMG.jpg", sha256_hex("one"), folder / "IMG.jpg"},
      {"IMG.jpg", sha256_hex("two"), folder / "IMG (2).jpg"},
      {"dir/a.txt", sha256_hex("a"), folder / "a.txt"},
      {"deleted.txt", sha256_hex("d"), folder / "deleted.txt"},  // removed by the user since
  };
  std::string upper = sha256_hex("a");
  for (char& c : upper) c = static_cast<char>(std::toupper(c));
  // Entries one and three verify. The second carries the hash of "two", but the first IMG.jpg
  // record, with the hash of "one", decides, so it fails. The fourth has no record under that
  // exact name, the fifth names a file gone from disk although its hash agrees, and the sixth was
  // never received. The last two have no usable name and are listed as empty strings.
  const Json entries = Json::array({
      {{"name", "IMG.jpg"}, {"sha256", sha256_hex("one")}},
      {{"name", "IMG.jpg"},
       {"sha256", sha256_hex("two")}},                   // the second file's hash: checked against the first
      {{"name", "dir/a.txt"}, {"sha256", upper}},        // either letter case
      {{"name", "a.txt"}, {"sha256", sha256_hex("a")}},  // names compare as sent, not as stored
      {{"name", "deleted.txt"}, {"sha256", sha256_hex("d")}},
      {{"name", "never.txt"}, {"sha256", sha256_hex("n")}},
      Json("not an object"),
      {{"sha256", 5}},
  });
  const SummaryCheck check = check_summary(received, entries);
  EXPECT_EQ(check.verified, 2u);
  EXPECT_EQ(check.failed, 6u);
  EXPECT_EQ(check.mismatched,
            (std::vector<std::string>{"IMG.jpg", "a.txt", "deleted.txt", "never.txt", "", ""}));
}

TEST(CheckSummary, FilesThatAreNotAnArrayCountNothing) {
  // Null, a string and an object give neither successes nor failures, so a summary without a
  // usable list does not count as a mismatch.
  for (const Json& files : {Json(), Json("x"), Json::object()}) {
    const SummaryCheck check = check_summary({}, files);
    EXPECT_EQ(check.verified + check.failed, 0u);
    EXPECT_TRUE(check.mismatched.empty());
  }
}

}  // namespace
}  // namespace kesto
