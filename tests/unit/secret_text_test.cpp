#include "relay/secret_text.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <utility>

namespace kesto {
namespace {

// Every byte the string's buffer holds, its length aside.
std::string_view whole_buffer(const std::string& text) {
  return {text.data(), text.capacity()};
}

TEST(SecretText, WipingOverwritesTheWholeBufferAndEmptiesTheString) {
  for (const std::string secret : {"hunter2", "a password longer than any short string"}) {
    std::string text = secret;
    wipe(text);
    EXPECT_TRUE(text.empty());
    EXPECT_EQ(whole_buffer(text).find(secret.substr(0, 4)), std::string_view::npos) << secret;
  }
}

// A short text lives inside the string object, and moving it copies the bytes
// out and leaves them there: a wipe by length would miss them.
TEST(SecretText, WipingAMovedFromStringOverwritesWhatTheMoveLeft) {
  std::string text = "hunter2";
  const std::string moved = std::move(text);
  wipe(text);
  EXPECT_EQ(whole_buffer(text).find("hunt"), std::string_view::npos);
  EXPECT_EQ(moved, "hunter2");
}

}  // namespace
}  // namespace kesto
