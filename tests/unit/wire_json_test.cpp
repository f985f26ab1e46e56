/*
 * Pins down the exact JSON text exchanged on the wire and the frames that carry it. to_wire_json
 * turns a value into compact bytes, parse_wire_json turns bytes back into one value or an error
 * text, and read_frame and write_frame put a four-byte big-endian length in front. Failures come
 * back as values, and several tests compare their text word for word. Very deep values run on a
 * small stack, so recursion by nesting level would show. Each test builds its own inputs and
 * streams and shares no state with the others.
 */
#include "transfer/wire_json.h"

#include <gtest/gtest.h>

#include "support/memory_stream.h"
#include "support/small_stack_check.h"
#include "transfer/frames.h"

namespace kesto {
namespace {

using testing::expect_passes_on_small_stack;
using testing::frame_bytes;
using testing::MemoryStream;
using testing::nested_arrays;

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

TEST(WireJsonWriter, WritesWhatTheLibraryWouldForOrdinaryValues) {
  const char* values[] = {
      "null",
      "true",
      "false",
      "0",
      "-0",
      "18446744073709551615",
      "-9223372036854775808",
      "3.0",
      "0.1",
      "-2.5e-300",
      "1e300",
      "123456789012345678901234567890",
      "\"\"",
      "\"a\\u0000\\u001f\\\"\\\\\\/\u00e9\\ud83d\\udce6\"",
      "[]",
      "{}",
      "[[],{},[[]],{\"a\":{}}]",
      "{\"z\":1,\"B\":[true,null,{\"k\":\"v\"}],\"b\":{\"y\":[1,2,[3]],\"x\":\"\"},\"\":0}",
      "[1,\"two\",3.5,[4,[5,[6]]],{\"seven\":[8,{\"nine\":null}]}]",
  };
  // Each text is parsed first, so two writers of the same value are compared, not the writer with
  // the source text. The integer of 30 digits is past 64 bits and becomes a double, and the
  // escaped solidus comes back as a plain one.
  for (const char* text : values) {
    const auto value = parse_wire_json(text);
    ASSERT_TRUE(value) << text;
    // An indent of -1 asks the library for its compact form, false keeps non-ASCII raw, and
    // replace puts U+FFFD where UTF-8 is broken instead of throwing.
    EXPECT_EQ(to_wire_json(*value), value->dump(-1, ' ', false, Json::error_handler_t::replace)) << text;
  }
  // Invalid UTF-8 that reaches the writer is replaced, not thrown over.
  const Json invalid = {{"k", "a\xC3"}, {"l", Json::array({"\xFF"})}};
  EXPECT_EQ(to_wire_json(invalid), invalid.dump(-1, ' ', false, Json::error_handler_t::replace));
  EXPECT_EQ(to_wire_json(invalid), "{\"k\":\"a\xEF\xBF\xBD\",\"l\":[\"\xEF\xBF\xBD\"]}");
}

TEST(WireJsonWriter, WritesDeepValuesOnASmallStack) {
  expect_passes_on_small_stack([] {
    constexpr std::size_t depth = 60'000;
    const std::string text = "{\"t\":" + nested_arrays(depth, "{\"a\":[1,\"x\"]}") + "}";
    const auto value = parse_wire_json(text);
    if (!value) return "not read: " + value.error();
    const std::string written = to_wire_json(*value);
    return written == text ? std::string() : "written differently: " + written.substr(0, 100);
  });
}

TEST(WireJsonReader, ReadsAndDropsDeepValuesOnASmallStack) {
  // Parsing and destroying are iterative in the library; this keeps them so.
  expect_passes_on_small_stack([] {
    constexpr std::size_t depth = 200'000;
    if (auto value = parse_wire_json(nested_arrays(depth)); !value) return "not read: " + value.error();
    // Cut short, the value built so far is dropped on the way out.
    auto cut = parse_wire_json(std::string(depth, '[') + std::string(depth, '{'));
    // After 200,000 open arrays the first brace opens an object, and the second stands where a key
    // must be, so parsing fails with every level still open.
    if (cut) return std::string("an unfinished value was read");
    return std::string();
  });
}

TEST(WireJsonReader, TakesOneValueWithSurroundingWhitespace) {
  EXPECT_TRUE(parse_wire_json(" \t\r\n{\"t\":\"BYE\"}\n  "));
  EXPECT_TRUE(parse_wire_json("[1,2]"));
  // The lexer of nlohmann::json skips a leading byte-order mark by itself, so that row holds only
  // if the reader refuses the mark separately.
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

TEST(WireJsonReader, NumberOverflowIsAFailure) {
  // Every failure is a value, whatever the library throws: number overflow is
  // not a parse error to it.
  struct Case {
    std::string text;
    std::string error;
  };
  // The expected texts have no library tag in front. In the last row the lead-in is 25 bytes long,
  // so the 200 bytes that are kept hold the 1 and 174 zeros, and the dots make 203 in all.
  const Case cases[] = {
      {"[1e400]", "number overflow parsing '1e400'"},
      {"{\"t\":\"HELLO\",\"files\":1e400}", "number overflow parsing '1e400'"},
      {"-1E309", "number overflow parsing '-1E309'"},
      // The library quotes the whole number; the text keeps its first 200 bytes.
      {"1" + std::string(400, '0') + ".5",
       ("number overflow parsing '1" + std::string(400, '0')).substr(0, 200) + "..."},
  };
  for (const auto& c : cases) {
    auto parsed = parse_wire_json(c.text);
    ASSERT_FALSE(parsed) << c.error;
    EXPECT_EQ(parsed.error(), c.error);
  }
}

TEST(WireJsonReader, NulByteIsNeverJsonText) {
  // The library takes a NUL outside a string for the end of its input; a body
  // is one value with nothing after it but whitespace.
  struct Case {
    std::string text;
    std::string error;
  };
  const Case cases[] = {
      {std::string("{\"t\":\"BYE\"}\0", 12), "parse error at line 1, column 12: unexpected NUL byte"},
      {std::string("{\"t\":\"BYE\"}\0x", 13), "parse error at line 1, column 12: unexpected NUL byte"},
      {std::string("{\"t\":\"BYE\"}\n \0\0", 16), "parse error at line 2, column 2: unexpected NUL byte"},
      {std::string("{\"t\":\0\"BYE\"}", 12), "parse error at line 1, column 6: unexpected NUL byte"},
      {std::string("{\"t\":\"B\0YE\"}", 12), "parse error at line 1, column 8: unexpected NUL byte"},
      {std::string("\0", 1), "parse error at line 1, column 1: unexpected NUL byte"},
      // An error before the NUL is the one reported.
      {std::string("{\"t\":x\0", 8),
       "parse error at line 1, column 6: syntax error while parsing value - invalid literal; last read: "
       "'\"t\":x'"},
  };
  for (const auto& c : cases) {
    auto parsed = parse_wire_json(c.text);
    ASSERT_FALSE(parsed) << c.error;
    EXPECT_EQ(parsed.error(), c.error);
  }
}

TEST(WireJsonReader, FailureTextsAreShortAndPrintable) {
  // The library quotes what it read last; a peer chooses those bytes.
  const std::string long_string = "\"" + std::string(60'000, 'a') + "\x01\"";
  // C2 9B is U+009B, which terminals may take as the start of a control sequence, and with 2J
  // after it that clears the screen. The literal is split because the 2 would otherwise be read as
  // another hex digit of the escape.
  const std::string controls =
      "{\"t\":\xC2\x9B"
      "2J}";
  for (const std::string& text : {long_string, controls}) {
    auto parsed = parse_wire_json(text);
    ASSERT_FALSE(parsed);
    EXPECT_LE(parsed.error().size(), 210u);
    for (unsigned char c : parsed.error()) EXPECT_TRUE(c >= 0x20 && c != 0x7f) << parsed.error();
    // The byte loop lets C2 and 9B through, since both are above 0x20, so the pair needs a search
    // of its own.
    EXPECT_EQ(parsed.error().find("\xC2\x9B"), std::string::npos) << parsed.error();
  }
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
  // What counts is how the number is written: 3.0 and 1e3 are whole but are read as floating
  // point. One past the 64-bit maximum also becomes floating point in the library, while -0 is
  // read as the integer 0.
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
    // The result is used unchecked, so every row must be valid JSON.
    EXPECT_EQ(as_non_negative_integer(*parse_wire_json(c.json)), c.value) << c.json;
  }
}

TEST(Frames, ReadAcceptsLengthsFromOneTo65536) {
  std::string body = "{\"t\":\"BYE\"}";
  // Whitespace is allowed after the value, so padding with spaces gives a valid body of exactly
  // the largest length.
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
  // The four FF bytes have no body behind them, yet the error is about the length, so the length
  // is judged before the body is read. The row cut to 9 bytes has the whole prefix and 5 of 13
  // body bytes.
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
  // Offset 6 is past the 4 length bytes and 2 bytes into the body; the stream's own error text
  // must come back unchanged.
  broken.fail_reads_at(6, "Connection reset by peer");
  EXPECT_EQ(read_frame(broken).error(), "Connection reset by peer");
}

TEST(Frames, WriteIsLengthPrefixedAndFlushed) {
  MemoryStream stream;
  ASSERT_TRUE(write_frame(stream, Json{{"t", "READY"}}));
  // The body is 13 bytes long, 0x0d, and with the 4 length bytes makes 17. The size is passed to
  // std::string because the prefix starts with NUL bytes.
  EXPECT_EQ(stream.output(), std::string("\0\0\0\x0d{\"t\":\"READY\"}", 17));
  EXPECT_EQ(stream.flushes(), 1);

  stream.fail_writes("Broken pipe");
  EXPECT_EQ(write_frame(stream, Json{{"t", "READY"}}).error(), "Broken pipe");
}

}  // namespace
}  // namespace kesto
