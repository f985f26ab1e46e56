#include "transfer/summary_check.h"

#include <gtest/gtest.h>

#include "support/temp_dir.h"
#include "transfer/sha256.h"

namespace kesto {
namespace {

using testing::TempDir;

TEST(CheckSummary, FirstRecordOfANameDecides) {
  TempDir folder;
  folder.write("IMG.jpg", "one");
  folder.write("IMG (2).jpg", "two");
  folder.write("a.txt", "a");
  const std::vector<ReceivedFile> received = {
      {"IMG.jpg", sha256_hex("one"), folder / "IMG.jpg"},
      {"IMG.jpg", sha256_hex("two"), folder / "IMG (2).jpg"},
      {"dir/a.txt", sha256_hex("a"), folder / "a.txt"},
      {"deleted.txt", sha256_hex("d"), folder / "deleted.txt"},  // removed by the user since
  };
  std::string upper = sha256_hex("a");
  for (char& c : upper) c = static_cast<char>(std::toupper(c));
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
  for (const Json& files : {Json(), Json("x"), Json::object()}) {
    const SummaryCheck check = check_summary({}, files);
    EXPECT_EQ(check.verified + check.failed, 0u);
    EXPECT_TRUE(check.mismatched.empty());
  }
}

}  // namespace
}  // namespace kesto
