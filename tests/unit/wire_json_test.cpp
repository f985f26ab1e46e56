#include "transfer/wire_json.h"

#include <gtest/gtest.h>

#include "support/memory_stream.h"
#include "transfer/frames.h"

namespace kesto {
namespace {

using testing::frame_bytes;
using testing::MemoryStream;

TEST(WireJsonWriter, IsCompactWithKeysInByteOrder) {
  const Json welcome = {{"v", 1}, {"t", "WELCOME"}, {"name", "Studio"}, {"free_bytes", 12}, {"dest", "/in"}};
  EXPECT_EQ(to_wire_json(welcome), R"({"dest":"/in","free_bytes":12,"name":"Studio","t":"WELCOME","v":1})");
  // Byte order, not alphabetical order: upper case sorts before lower case, and "é" after "z".
  EXPECT_EQ(to_wire_json(Json{{"b", 1}, {"B", 2}, {"\xC3\xA9", 3}, {"z", 4}}),
            "{\"B\":2,\"b\":1,\"z\":4,\"\xC3\xA9\":3}");
  EXPECT_EQ(to_wire_json(Json{{"ok", true}, {"mismatch", Json::array()}}), R"({"mismatch":[],"ok":true})");
}

TEST(WireJsonWriter, EscapesOnlyQuotesBackslashesAndControls) {
  struct Case {
    std::string text;
    std::string written;
  };
  const Case cases[] = {
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\b\t\n\f\r", R"("\b\t\n\f\r")"},
      {std::string("\x00\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
      {"\x7f", "\"\x7f\""},  // DEL is not a control below U+0020
      {"caf\xC3\xA9 \xF0\x9F\x93\xA6", "\"caf\xC3\xA9 \xF0\x9F\x93\xA6\""},  // non-ASCII stays raw
      {"a/b", R"("a/b")"},                                                   // the solidus is not escaped
      {"\x1b", R"("\u001b")"},                                               // lower-case hex digits
  };
  for (const auto& c : cases) EXPECT_EQ(to_wire_json(Json(c.text)), c.written) << c.written;
}

TEST(WireJsonReader, TakesOneValueWithSurroundingWhitespace) {
  EXPECT_TRUE(parse_wire_json(" \t\r\n{\"t\":\"BYE\"}\n  "));
  EXPECT_TRUE(parse_wire_json("[1,2]"));
  const char* rejected[] = {
      "{\"t\":\"BYE\"}x",             // trailing characters
      "{\"t\":\"BYE\"} {}",           // a second value
      "\xEF\xBB\xBF{\"t\":\"BYE\"}",  // byte-order mark
      "{\"t\":\"BYE\",}",             // trailing comma
      "{\"t\":'BYE'}",                // not JSON quotes
      "\f{}",                         // form feed is not JSON whitespace
      "{\"t\":\"\xC3\"}",             // invalid UTF-8 inside a string
      "",
  };
  for (const char* text : rejected) EXPECT_FALSE(parse_wire_json(text)) << text;
}

TEST(WireJsonReader, ErrorIsOneLineWithoutLibraryTag) {
  auto parsed = parse_wire_json("{\"t\":\"BYE\"}x");
  ASSERT_FALSE(parsed);
  EXPECT_EQ(parsed.error().find('\n'), std::string::npos);
  EXPECT_FALSE(parsed.error().starts_with("[json.exception"));
  EXPECT_NE(parsed.error().find("syntax error"), std::string::npos) << parsed.error();
}

TEST(WireJsonReader, NonNegativeIntegers) {
  struct Case {
    const char* json;
    std::optional<std::uint64_t> value;
  };
  const Case cases[] = {
      {"0", 0},
      {"3", 3},
      {"18446744073709551615", UINT64_MAX},
      {"-0", 0},
      {"18446744073709551616", std::nullopt},  // too large
      {"-1", std::nullopt},
      {"3.0", std::nullopt},  // a fraction, even a zero one
      {"1e3", std::nullopt},  // an exponent
      {"\"10\"", std::nullopt},
      {"true", std::nullopt},
      {"null", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(as_non_negative_integer(*parse_wire_json(c.json)), c.value) << c.json;
  }
}

TEST(Frames, ReadAcceptsLengthsFromOneTo65536) {
  std::string body = "{\"t\":\"BYE\"}";
  body.resize(MAX_FRAME_LENGTH, ' ');
  MemoryStream stream(frame_bytes(body) + frame_bytes("7") + "rest");
  auto first = read_frame(stream);
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ((*first)["t"], "BYE");
  EXPECT_EQ(read_frame(stream).value(), Json(7));
  EXPECT_EQ(stream.unread(), 4u) << "a frame is read without reading ahead";
}

TEST(Frames, ReadFailures) {
  std::string overlong = "{}";
  overlong.resize(MAX_FRAME_LENGTH + 1, ' ');
  struct Case {
    std::string bytes;
    std::string error;
  };
  const Case cases[] = {
      {std::string("\0\0\0\0", 4), "invalid frame length 0"},
      {frame_bytes(overlong), "invalid frame length 65537"},
      {"\xff\xff\xff\xff", "invalid frame length 4294967295"},
      {std::string("\0\0", 2), "failed to fill whole buffer"},
      {frame_bytes("{\"t\":\"HELLO\"}").substr(0, 9), "failed to fill whole buffer"},
      {"", "failed to fill whole buffer"},
  };
  for (const auto& c : cases) {
    MemoryStream stream(c.bytes);
    auto frame = read_frame(stream);
    ASSERT_FALSE(frame);
    EXPECT_EQ(frame.error(), c.error);
  }
}

TEST(Frames, ReadAssemblesPiecesAndPassesReadErrors) {
  MemoryStream trickle(frame_bytes("{\"t\":\"BYE\"}\n  "), 1);
  EXPECT_EQ(read_frame(trickle).value(), (Json{{"t", "BYE"}}));

  MemoryStream broken(frame_bytes("{\"t\":\"BYE\"}"));
  broken.fail_reads_at(6, "Connection reset by peer");
  EXPECT_EQ(read_frame(broken).error(), "Connection reset by peer");
}

TEST(Frames, WriteIsLengthPrefixedAndFlushed) {
  MemoryStream stream;
  ASSERT_TRUE(write_frame(stream, Json{{"t", "READY"}}));
  EXPECT_EQ(stream.output(), std::string("\0\0\0\x0d{\"t\":\"READY\"}", 17));
  EXPECT_EQ(stream.flushes(), 1);

  stream.fail_writes("Broken pipe");
  EXPECT_EQ(write_frame(stream, Json{{"t", "READY"}}).error(), "Broken pipe");
}

}  // namespace
}  // namespace kesto
