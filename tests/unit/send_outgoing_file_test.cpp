/*
 * Runs describe_files on real paths in the system's temporary folder. A readable file yields its
 * name, kind and size, while a path that cannot be sent turns the call into an error naming that
 * path and the system's reason.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <vector>

#include "outgoing_file.h"

namespace kesto::send {
namespace {

TEST(DescribeFiles, TakesTheBaseNameSizeAndKind) {
  const auto folder = std::filesystem::temp_directory_path();
  // The process id keeps parallel runs from sharing a file.
  const auto path = folder / ("kesto-send-describe-" + std::to_string(::getpid()) + ".MOV");
  // The unnamed stream closes at the end of this statement, so the five bytes are written before
  // the file is described.
  std::ofstream(path, std::ios::binary) << "12345";
  const std::vector<std::filesystem::path> paths = {path};
  auto files = describe_files(paths);
  // Removed before the assertions, since a failed ASSERT returns early and would leave the file
  // behind.
  std::filesystem::remove(path);
  ASSERT_TRUE(files) << files.error();
  ASSERT_EQ(files->size(), 1u);
  EXPECT_EQ(files->front().path, path);
  EXPECT_EQ(files->front().name, path.filename().string());
  EXPECT_EQ(files->front().kind, "video");
  EXPECT_EQ(files->front().size, 5u);
}

TEST(DescribeFiles, RefusesWhatCannotBeSent) {
  const auto folder = std::filesystem::temp_directory_path();
  const std::vector<std::filesystem::path> missing = {folder / "kesto-send-no-such-file.jpg"};
  auto files = describe_files(missing);
  ASSERT_FALSE(files);
  EXPECT_EQ(files.error(), "cannot open " + missing.front().string() + ": No such file or directory");

  const std::vector<std::filesystem::path> folder_only = {folder};
  files = describe_files(folder_only);
  ASSERT_FALSE(files);
  EXPECT_EQ(files.error(), "cannot open " + folder.string() + ": Is a directory");
}

}  // namespace
}  // namespace kesto::send
