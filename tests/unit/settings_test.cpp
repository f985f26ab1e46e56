#include "app/settings.h"

#include <gtest/gtest.h>

#include "app/receiver_app.h"
#include "support/temp_dir.h"

namespace kesto {
namespace {

using testing::TempDir;

const Persisted STORED{"/home/ann/KESTO", "Studio", "https://tolvar.test", "ann@example.test"};

TEST(Settings, FileLayout) {
  EXPECT_EQ(format_settings(Persisted{"C:\\Users\\ann\\KESTO", "Ann's \"PC\"", "https://t", ""}),
            "{\n"
            "  \"dest\": \"C:\\\\Users\\\\ann\\\\KESTO\",\n"
            "  \"device_name\": \"Ann's \\\"PC\\\"\",\n"
            "  \"tol_url\": \"https://t\",\n"
            "  \"tol_email\": \"\"\n"
            "}");
}

TEST(Settings, RoundTrip) {
  const Persisted odd{"/b\xC3\xBCro/\x01", "tab\there \"quoted\"", "https://x/y", ""};
  EXPECT_EQ(parse_settings(format_settings(odd)), odd);
  EXPECT_EQ(parse_settings(format_settings(STORED)), STORED);
}

TEST(Settings, WhatMakesAFileUnusable) {
  const std::string four = R"("dest":"d","device_name":"n","tol_url":"u","tol_email":"e")";
  const Persisted values{"d", "n", "u", "e"};
  struct Case {
    std::string content;
    bool usable;
    const char* why;
  };
  const Case cases[] = {
      {"{" + four + "}", true, "the four keys"},
      {" \r\n\t{" + four + "}\n\n", true, "surrounding whitespace"},
      {"{" + four + R"(,"extra":5,"more":{"x":[1]}})", true, "other members are skipped"},
      {R"(["d","n","u","e"])", true, "an array of four strings"},
      {"\xEF\xBB\xBF{" + four + "}", false, "byte-order mark"},
      {"{" + four + "}x", false, "trailing characters"},
      {"{" + four + R"(,"dest":"d"})", false, "a repeated key"},
      {R"({"dest":"d","device_name":null,"tol_url":"u","tol_email":"e"})", false, "null is not a string"},
      {R"({"dest":"d","device_name":"n","tol_url":"u"})", false, "a missing key"},
      {R"({"dest":"d","device_name":"n","tol_url":"u","tol_email":5})", false, "a number"},
      {R"(["d","n","u"])", false, "an array of three"},
      {R"(["d","n","u",4])", false, "an array with a number"},
      {"\"text\"", false, "not an object"},
      {"{\"dest\":\"\xFF\"}", false, "not UTF-8"},
      {"", false, "empty"},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_settings(c.content), c.usable ? values : Persisted{}) << c.why;
  // A repeat inside another member's value is no repeat of a setting.
  EXPECT_EQ(parse_settings("{" + four + R"(,"x":{"a":1,"a":2}})"), values);
}

TEST(Settings, LoadAndWrite) {
  TempDir dir;
  EXPECT_EQ(load_settings(dir / "missing.json"), Persisted{});
  write_settings(STORED, dir / "kesto-receiver.json");
  EXPECT_EQ(load_settings(dir / "kesto-receiver.json"), STORED);
  EXPECT_EQ(dir.names(), std::set<std::string>{"kesto-receiver.json"}) << "no temporary file left";
  write_settings(STORED, dir / "no-such-folder" / "kesto-receiver.json");  // ignored, no crash
}

TEST(Settings, PathIsNextToTheExecutable) {
  EXPECT_EQ(settings_path().filename(), "kesto-receiver.json");
  EXPECT_TRUE(settings_path().is_absolute());
}

TEST(StartValues, DeviceNameAndDestination) {
  EXPECT_EQ(settle_device_name("Studio"), "Studio");
  EXPECT_FALSE(settle_device_name("").empty()) << "the host name, or the fallback";
  EXPECT_EQ(settle_destination("/srv/inbox"), "/srv/inbox");

  const char* old_home = std::getenv("HOME");
  ::unsetenv("USERPROFILE");
  ::setenv("HOME", "/home/ann", 1);
  EXPECT_EQ(settle_destination(""), "/home/ann/KESTO");
  ::setenv("USERPROFILE", "/users/ann", 1);
  EXPECT_EQ(settle_destination(""), "/users/ann/KESTO") << "USERPROFILE comes first";
  ::unsetenv("USERPROFILE");
  ::setenv("HOME", "/home/\xFF", 1);
  EXPECT_EQ(settle_destination(""), "./KESTO") << "a value that is not Unicode is not used";
  if (old_home) ::setenv("HOME", old_home, 1);
}

}  // namespace
}  // namespace kesto
