/*
 * Checks a received file's way from a temporary name to its final one, on the real file system in
 * a fresh folder per scenario. A TemporaryFile is created beside the destination, written, and
 * then either committed under a free name or removed when it is discarded or destroyed. The tests
 * look at the folder's complete list of names and at file contents afterwards, so a stray
 * temporary file or an overwritten older file shows up as a failure. Several tests use an inner
 * scope so that the destructor has run before the folder is inspected.
 */
#include "transfer/temporary_file.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/repeat.h"
#include "support/symlink.h"
#include "support/temp_dir.h"
#include "support/wine.h"
#include "transfer/file_names.h"

#ifdef _WIN32
#include <windows.h>

#include "platform/windows_text.h"
#endif

namespace kesto {
namespace {

using testing::repeat;
using testing::TempDir;

// Receives `content` under `safe_name` the way a session does: a temporary
// file, then the commit. Returns the stored file's name.
std::string store(const TempDir& folder, const std::string& safe_name, const std::string& content) {
  // Each failure is returned as text in place of the file name, so a caller's single comparison
  // with the expected name also reports which step failed and why.
  auto temporary = TemporaryFile::create(folder.path(), safe_name);
  if (!temporary) return "create failed: " + temporary.error();
  if (auto written = temporary->file().write_all(content); !written)
    return "write failed: " + written.error();
  auto final_path = temporary->commit(folder.path(), safe_name);
  if (!final_path) return "commit failed: " + final_path.error();
  return testing::utf8_text(final_path->filename());
}

// The leftover holds "a.txt.part", so the two live files must take numbers 1 and 2. Both are alive
// at once, which shows that the second avoids the first as well as the leftover.
TEST(TemporaryFile, NeverSharesANameAndCleansUp) {
  TempDir folder;
  folder.write("a.txt.part", "leftover of an earlier transfer");
  {
    auto first = TemporaryFile::create(folder.path(), "a.txt");
    auto second = TemporaryFile::create(folder.path(), "a.txt");
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->path(), folder / "a.txt.1.part");
    EXPECT_EQ(second->path(), folder / "a.txt.2.part");
  }
  // Both uncommitted files are gone with their owners, while the leftover, which neither of them
  // created, stays with its content.
  EXPECT_EQ(folder.names(), std::set<std::string>{"a.txt.part"});
  EXPECT_EQ(folder.read("a.txt.part"), "leftover of an earlier transfer");
}

// The subfolder is never made, so creation has to fail, and the error must be the system's own
// wording rather than a text of the program's.
TEST(TemporaryFile, FailsWithTheSystemsTextInAMissingFolder) {
  TempDir folder;
  auto temporary = TemporaryFile::create(folder / "gone", "a.txt");
  ASSERT_FALSE(temporary);
#ifdef _WIN32
  EXPECT_EQ(temporary.error(), platform::system_error_text(ERROR_PATH_NOT_FOUND));
#else
  EXPECT_EQ(temporary.error(), "No such file or directory");
#endif
}

// The lowest free number wins, starting at 2: with "IMG.jpg" and "IMG (3).jpg" taken, the gap at 2
// is filled. The number goes before the last extension only, and a leading dot does not start an
// extension, so ".profile" becomes ".profile (2)".
TEST(TemporaryFile, CommitTakesTheNextFreeNumber) {
  struct Case {
    std::string safe;
    std::vector<std::string> taken;
    std::string chosen;
  };
  const Case cases[] = {
      {"IMG.jpg", {}, "IMG.jpg"},
      {"IMG.jpg", {"IMG.jpg"}, "IMG (2).jpg"},
      {"IMG.jpg", {"IMG.jpg", "IMG (2).jpg"}, "IMG (3).jpg"},
      {"IMG.jpg", {"IMG.jpg", "IMG (3).jpg"}, "IMG (2).jpg"},
      {"archive.tar.gz", {"archive.tar.gz"}, "archive.tar (2).gz"},
      {".profile", {".profile"}, ".profile (2)"},
      {"README", {"README"}, "README (2)"},
  };
  // The files already there contain "older" and are read again after the commit, so a commit that
  // replaced one of them would be noticed even if it reported the right name.
  for (const auto& c : cases) {
    TempDir folder;
    for (const auto& name : c.taken) folder.write(name, "older");
    EXPECT_EQ(store(folder, c.safe, "newer"), c.chosen) << c.safe;
    for (const auto& name : c.taken) EXPECT_EQ(folder.read(name), "older") << c.safe << ": " << name;
    EXPECT_EQ(folder.read(c.chosen), "newer") << c.safe;
  }
}

TEST(TemporaryFile, CommitCountsFoldersAndDanglingLinksAsTaken) {
  TempDir folder;
  std::filesystem::create_directory(folder / "shots.png");
  // The link's target does not exist, so a check that follows links would call "shots (2).png"
  // free. With the folder holding the plain name and the link holding number 2, the commit must
  // arrive at 3.
  if (const std::string why = testing::make_symlink(folder / "nowhere", folder / "shots (2).png");
      !why.empty()) {
    GTEST_SKIP() << why;
  }
  EXPECT_EQ(store(folder, "shots.png", "png"), "shots (3).png");
  EXPECT_FALSE(std::filesystem::exists(folder / "nowhere")) << "the link is not followed";
}

TEST(TemporaryFile, CommittedFileSurvivesItsOwner) {
  TempDir folder;
  {
    auto temporary = TemporaryFile::create(folder.path(), "IMG.jpg");
    ASSERT_TRUE(temporary);
    ASSERT_TRUE(temporary->file().write_all("jpeg"));
    ASSERT_TRUE(temporary->commit(folder.path(), "IMG.jpg"));
    // The assignment ends the old object's hold on IMG.jpg, and the scope's end destroys the new
    // one. Neither may delete the committed file, but the uncommitted "other" must vanish, which
    // leaves one name in the folder.
    temporary = TemporaryFile::create(folder.path(), "other");  // replaces the committed one
  }
  EXPECT_EQ(folder.names(), std::set<std::string>{"IMG.jpg"});
  EXPECT_EQ(folder.read("IMG.jpg"), "jpeg");
}

// Once the folder is removed and made again, another session may create a file under the same
// temporary name: the session whose own file went with the folder neither renames that file to a
// final name nor deletes it.
TEST(TemporaryFile, ANameThatPassedToAnotherFileIsLeftToIt) {
#ifdef _WIN32
  GTEST_SKIP()
      << "a file that is open keeps its name on Windows until it is closed: no other file can take it";
#endif
  // A session can end in two ways that touch the name, by commit or by discard, and the destructor
  // runs after either. All of them have to leave the other file alone.
  for (const bool committing : {true, false}) {
    TempDir folder;
    {
      auto temporary = TemporaryFile::create(folder.path(), "IMG.jpg");
      ASSERT_TRUE(temporary);
      ASSERT_TRUE(temporary->file().write_all("first"));
      ASSERT_TRUE(temporary->file().close());
      // Removing the file and writing another under the same name stands for the folder being
      // remade: the path matches again, but the file behind it is a different one.
      std::filesystem::remove(folder / "IMG.jpg.part");
      folder.write("IMG.jpg.part", "another session's");
      if (committing) {
        auto committed = temporary->commit(folder.path(), "IMG.jpg");
        ASSERT_FALSE(committed);
        EXPECT_EQ(committed.error(), "the temporary file IMG.jpg.part was removed before its rename");
      } else {
        temporary->discard();
      }
    }
    // Checked outside the inner scope, so this covers the destructor too. The single name also
    // shows that the refused commit left no "IMG.jpg" behind.
    EXPECT_EQ(folder.names(), std::set<std::string>{"IMG.jpg.part"}) << "committing: " << committing;
    EXPECT_EQ(folder.read("IMG.jpg.part"), "another session's") << "committing: " << committing;
  }
}

// Every name the file system can hold is received, also when an earlier
// transfer left its temporary file behind and when the name arrives twice: the
// temporary and the numbered names are shortened, never the extension.
TEST(TemporaryFile, LongNamesAreStoredTwiceBesideALeftover) {
  struct Case {
    std::string sent;
    std::string leftover;  // what an earlier transfer of the name left behind
    std::string first;
    std::string second;
    const char* why;
  };
  // One character of two UTF-8 bytes but one UTF-16 unit, which tells a limit in bytes from one in
  // units. With a limit of 255 bytes, 125 of them and ".jpg" take 254, and one more would take
  // 256. The leftover's 123 take 246, and ".jpg.part" brings that to exactly 255.
  const std::string e = "\xC3\xA9";
  const Case cases[] = {
      {repeat("a", 245) + ".jpg", repeat("a", 245) + ".jpg.part", repeat("a", 245) + ".jpg",
       repeat("a", 245) + " (2).jpg", "249 bytes: the second temporary name is shortened"},
      {repeat("a", 246) + ".jpg", repeat("a", 246) + ".jpg.part", repeat("a", 246) + ".jpg",
       repeat("a", 246) + " (2).jpg", "250 bytes: the first temporary name just fits"},
      {repeat("a", 247) + ".jpg", repeat("a", 246) + ".jpg.part", repeat("a", 247) + ".jpg",
       repeat("a", 247) + " (2).jpg", "251 bytes: every temporary name is shortened"},
      {repeat("a", 251) + ".jpg", repeat("a", 246) + ".jpg.part", repeat("a", 251) + ".jpg",
       repeat("a", 247) + " (2).jpg", "255 bytes: the numbered name is shortened too"},
      {"x." + repeat("y", 400), "x." + repeat("y", 248) + ".part", "x." + repeat("y", 253),
       "x." + repeat("y", 249) + " (2)", "an extension too long to keep"},
#ifdef _WIN32
      {repeat(e, 300) + ".jpg", repeat(e, 246) + ".jpg.part", repeat(e, 251) + ".jpg",
       repeat(e, 247) + " (2).jpg", "304 UTF-16 units: the sent name is shortened to 255"},
#else
      {repeat(e, 210) + ".jpg", repeat(e, 123) + ".jpg.part", repeat(e, 125) + ".jpg",
       repeat(e, 123) + " (2).jpg", "424 bytes: the sent name is shortened at a character boundary"},
#endif
  };
  for (const auto& c : cases) {
    // The size is in bytes: 251 two-byte characters and ".jpg" make 506. Only the last Windows
    // case exceeds 255, so the cases before it have already been checked when the skip leaves the
    // test.
    if (testing::running_under_wine() && c.first.size() > 255) {
      GTEST_SKIP() << "Wine keeps a file under its UTF-8 name on the Linux file system, where a name "
                      "has at most 255 bytes: the names of 255 UTF-16 units that Windows holds do not fit";
    }
    TempDir folder;
    folder.write(c.leftover, "leftover");
    // The sent name is first cut to what a file name can hold, and both transfers then use that
    // same result. The second one therefore meets the leftover and the first stored file at once.
    const std::string safe = sanitize_file_name(c.sent);
    EXPECT_EQ(store(folder, safe, "first"), c.first) << c.why;
    EXPECT_EQ(store(folder, safe, "second"), c.second) << c.why;
    // Exactly three names: neither transfer left a temporary file behind, and neither replaced the
    // leftover.
    EXPECT_EQ(folder.names(), (std::set<std::string>{c.leftover, c.first, c.second})) << c.why;
    EXPECT_EQ(folder.read(c.leftover), "leftover") << c.why;
    EXPECT_EQ(folder.read(c.first), "first") << c.why;
    EXPECT_EQ(folder.read(c.second), "second") << c.why;
  }
}

}  // namespace
}  // namespace kesto
