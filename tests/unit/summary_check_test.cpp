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
  ReceivedFiles received;
  received.add("IMG.jpg", sha256_hex("one"), "IMG.jpg");
  received.add("IMG.jpg", sha256_hex("two"), "IMG (2).jpg");
  received.add("dir/a.txt", sha256_hex("a"), "a.txt");
  received.add("deleted.txt", sha256_hex("d"), "deleted.txt");  // removed by the user since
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
  const SummaryCheck check = received.check(entries, folder.path());
  EXPECT_EQ(check.verified, 2u);
  EXPECT_EQ(check.failed, 6u);
  EXPECT_EQ(check.mismatched,
            (std::vector<std::string>{"IMG.jpg", "a.txt", "deleted.txt", "never.txt", "", ""}));
}

TEST(CheckSummary, FilesThatAreNotAnArrayCountNothing) {
  for (const Json& files : {Json(), Json("x"), Json::object()}) {
    const SummaryCheck check = ReceivedFiles().check(files, ".");
    EXPECT_EQ(check.verified + check.failed, 0u);
    EXPECT_TRUE(check.mismatched.empty());
  }
}

// A name is kept as a digest: names that differ in any byte, however long and
// however alike, stay apart, and a name only ever matches itself.
TEST(CheckSummary, LongNamesThatDifferInOneByteStayApart) {
  TempDir folder;
  folder.write("first.bin", "1");
  folder.write("second.bin", "2");
  const std::string long_name(60'000, 'n');
  std::string other_long_name = long_name;
  other_long_name.back() = 'm';
  ReceivedFiles received;
  received.add(long_name, sha256_hex("1"), "first.bin");
  received.add(other_long_name, sha256_hex("2"), "second.bin");
  EXPECT_EQ(received.size(), 2u);
  const Json entries = Json::array({
      {{"name", long_name}, {"sha256", sha256_hex("1")}},
      {{"name", other_long_name}, {"sha256", sha256_hex("2")}},
      {{"name", long_name}, {"sha256", sha256_hex("2")}},
      {{"name", long_name.substr(1)}, {"sha256", sha256_hex("1")}},
  });
  const SummaryCheck check = received.check(entries, folder.path());
  EXPECT_EQ(check.verified, 2u);
  EXPECT_EQ(check.failed, 2u);
}

}  // namespace
}  // namespace kesto
