/*
 * Checks how a receiver's display name becomes its DNS service announcement. service_label reduces
 * the name to ASCII letters, digits and dashes that fit in one DNS label, and
 * receiver_service_record uses that label for both instance and host. The name as the user typed
 * it travels separately in the TXT entries, where a different and larger limit applies.
 */
#include "lan/service_advert.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace kesto {
namespace {

struct LabelCase {
  std::string name;
  std::string label;
};

// In the row with the invalid byte, that byte and the space after it give one dash each.
TEST(ServiceLabel, ReplacesEveryOtherCharacterWithOneDash) {
  const std::vector<LabelCase> cases = {
      {"Office PC", "Office-PC"},
      {"Anna's PC (2)", "Anna-s-PC--2-"},  // dashes neither merged nor trimmed
      {"Büro-Rechner", "B-ro-Rechner"},    // one dash for the two bytes of ü
      {"", "KESTO-Receiver"},
      {"studio_mac.lan", "studio-mac-lan"},
      {"日本", "--"},            // three-byte characters
      {"a😀b", "a-b"},            // a four-byte character
      {"x\xff y", "x--y"},       // an invalid byte counts as one character
      {"MiXeD 42", "MiXeD-42"},  // case kept
  };
  for (const auto& c : cases) EXPECT_EQ(service_label(c.name), c.label) << "name: " << c.name;
}

// 63 bytes is the most a DNS label can hold. In the third row the ü becomes a dash in the last
// free place and the b is dropped.
TEST(ServiceLabel, CutsToSixtyThreeBytes) {
  const std::vector<LabelCase> cases = {
      {std::string(63, 'a'), std::string(63, 'a')},
      {std::string(64, 'a'), std::string(63, 'a')},
      {std::string(62, 'a') + "üb", std::string(62, 'a') + "-"},
      {std::string(70, ' '), std::string(63, '-')},
  };
  for (const auto& c : cases) EXPECT_EQ(service_label(c.name), c.label) << "name: " << c.name;
  // These 70 letters take 140 bytes. Cutting the name before replacing would leave about 31
  // dashes, so 63 shows that the limit applies to the finished label.
  std::string umlauts;
  for (int i = 0; i < 70; ++i) umlauts += "ü";
  EXPECT_EQ(service_label(umlauts), std::string(63, '-'));
}

TEST(ReceiverServiceRecord, AnnouncesLabelHostPortAndTxtInOrder) {
  const platform::ServiceRecord record = receiver_service_record("Office PC");
  EXPECT_EQ(record.instance, "Office-PC");
  EXPECT_EQ(record.type, "_duvivaduz._tcp");
  EXPECT_EQ(record.domain, "local.");
  EXPECT_EQ(record.full_name(), "Office-PC._duvivaduz._tcp.local.");
  EXPECT_EQ(record.host, "Office-PC.local.");
  EXPECT_EQ(record.port, 5960);
  // Compared as a vector, so the order of the entries counts as well as their values.
  const std::vector<std::pair<std::string, std::string>> txt = {
      {"v", "1"}, {"proto", "ktp"}, {"name", "Office PC"}};
  EXPECT_EQ(record.txt, txt);
}

TEST(ReceiverServiceRecord, KeepsTheWholeNameInTxt) {
  const std::string long_name = std::string(80, 'x') + " Büro";
  const platform::ServiceRecord record = receiver_service_record(long_name);
  EXPECT_EQ(record.instance, std::string(63, 'x'));
  EXPECT_EQ(record.host, std::string(63, 'x') + ".local.");
  EXPECT_EQ(record.txt.back(), std::make_pair(std::string("name"), long_name));
}

// A TXT string holds at most 255 bytes, and "name=" takes 5 of them, which leaves 250 for the
// name.
TEST(ReceiverServiceRecord, CutsTxtNameOnlyWhereATxtStringEnds) {
  struct Case {
    std::string name;
    std::string txt_name;
  };
  // The cut at 250 bytes keeps 125 whole letters.
  std::string umlauts;  // 2 bytes each: 252 bytes, the last one does not fit
  for (int i = 0; i < 126; ++i) umlauts += "ü";
  const std::vector<Case> cases = {
      {std::string(250, 'n'), std::string(250, 'n')},
      {std::string(251, 'n'), std::string(250, 'n')},
      {umlauts, umlauts.substr(0, 250)},
      {std::string(249, 'n') + "ü", std::string(249, 'n')},  // no half character
  };
  for (const auto& c : cases)
    EXPECT_EQ(receiver_service_record(c.name).txt.back().second, c.txt_name) << "bytes: " << c.name.size();
}

// The label falls back to a fixed text, but the TXT entry is still present and stays empty.
TEST(ReceiverServiceRecord, EmptyNameKeepsEmptyTxtName) {
  const platform::ServiceRecord record = receiver_service_record("");
  EXPECT_EQ(record.full_name(), "KESTO-Receiver._duvivaduz._tcp.local.");
  EXPECT_EQ(record.host, "KESTO-Receiver.local.");
  EXPECT_EQ(record.txt.back(), std::make_pair(std::string("name"), std::string()));
}

}  // namespace
}  // namespace kesto
