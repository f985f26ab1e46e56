/*
 * Turns a fixed set of discovered services into receivers, then checks their fields, the lookup by
 * a wanted name and the printed line. The tests share one sample list and need no network.
 */
#include "lan/service_browser.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kesto {
namespace {

// The second service has an instance label that differs from its TXT name, and the third has
// neither TXT entries nor addresses, so both fallbacks can be tested.
std::vector<FoundReceiver> office_and_twin() {
  return receivers_from({
      {"Office-PC",
       "Office-PC.local.",
       {"10.0.0.5", "fe80::1"},
       5960,
       {{"v", "1"}, {"proto", "ktp"}, {"name", "Office PC"}}},
      {"Twin #2", "Twin-2.local.", {"10.0.0.7"}, 5960, {{"v", "1"}, {"proto", "ktp"}, {"name", "Twin"}}},
      {"Bare", "Bare.local.", {}, 6000, {}},
  });
}

TEST(ReceiversFrom, TakesTheNameFromTxtElseTheLabel) {
  const auto receivers = office_and_twin();
  // Asserted first because the lines below index into the list. The service without TXT entries is
  // kept, not dropped.
  ASSERT_EQ(receivers.size(), 3u);
  EXPECT_EQ(receivers[0].name, "Office PC");
  EXPECT_EQ(receivers[0].label, "Office-PC");
  EXPECT_EQ(receivers[0].host, "Office-PC.local.");
  EXPECT_EQ(receivers[0].addresses, (std::vector<std::string>{"10.0.0.5", "fe80::1"}));
  EXPECT_EQ(receivers[0].port, 5960);
  EXPECT_EQ(receivers[2].name, "Bare");
}

TEST(FindReceiver, MatchesNameThenLabel) {
  const auto receivers = office_and_twin();
  struct Case {
    const char* wanted;
    const char* host;  // of the match; nullptr for none
  };
  const Case cases[] = {
      {"Office PC", "Office-PC.local."},
      {"Office-PC", "Office-PC.local."},
      {"Twin", "Twin-2.local."},  // the TXT name survives a rename of the instance
      {"Twin #2", "Twin-2.local."},
      {"office pc", nullptr},  // exact match only
      {"", nullptr},
  };
  for (const auto& c : cases) {
    const auto found = find_receiver(receivers, c.wanted);
    // A null host marks a lookup that must find nothing, such as the empty name.
    if (c.host == nullptr) {
      EXPECT_FALSE(found) << "wanted: " << c.wanted;
    } else {
      ASSERT_TRUE(found) << "wanted: " << c.wanted;
      EXPECT_EQ(found->host, c.host) << "wanted: " << c.wanted;
    }
  }
}

// Addresses are joined with spaces, and an empty list prints as "none".
TEST(ReceiverLine, ShowsNameHostAddressesAndPort) {
  const auto receivers = office_and_twin();
  EXPECT_EQ(receiver_line(receivers[0]),
            "Office PC: host Office-PC.local., addresses 10.0.0.5 fe80::1, port 5960");
  EXPECT_EQ(receiver_line(receivers[2]), "Bare: host Bare.local., addresses none, port 6000");
}

}  // namespace
}  // namespace kesto
