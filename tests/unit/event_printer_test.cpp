#include "headless/event_printer.h"

#include <gtest/gtest.h>

#include <string>

#include "transfer/wire_json.h"

namespace kesto {
namespace {

using namespace server_event;
using namespace std::string_view_literals;

TEST(EventPrinter, JsonLinesPutTheEventFirstThenThePayloadInKeyOrder) {
  struct Case {
    ServerEvent event;
    const char* line;
  };
  const Case cases[] = {
      {Listening{"0.0.0.0:5960"}, R"({"event":"Listening","addr":"0.0.0.0:5960"})"},
      {SessionStarted{"iPhone", "LAN", 3, 1'500'000},
       R"({"event":"SessionStarted","bytes":1500000,"device":"iPhone","files":3,"via":"LAN"})"},
      {FileStarted{"a.jpg", "photo", 7}, R"({"event":"FileStarted","kind":"photo","name":"a.jpg","size":7})"},
      {FileProgress{"a.jpg", 5, 7, 2.5},
       R"({"event":"FileProgress","name":"a.jpg","received":5,"speed":2.5,"total":7})"},
      {FileFinished{"a.jpg", "ab", "", "hash mismatch", false},
       R"({"event":"FileFinished","error":"hash mismatch","name":"a.jpg","ok":false,"saved":"","sha256":"ab"})"},
      {Summary{{"x", "y"}, 1, 2}, R"({"event":"Summary","failed":2,"mismatched":["x","y"],"verified":1})"},
      {SessionEnded{}, R"({"event":"SessionEnded"})"},
      {Log{"tab\there \xC3\xA9"}, "{\"event\":\"Log\",\"line\":\"tab\\there \xC3\xA9\"}"},
  };
  for (const auto& c : cases) EXPECT_EQ(event_json_line(c.event), c.line);
  EXPECT_EQ(event_json_line(RelayEvent{relay_event::PairingCode{"AB12", 300}}),
            R"({"event":"PairingCode","code":"AB12","expires_in":300})");
}

TEST(EventPrinter, TextLines) {
  EXPECT_EQ(event_text_line(Log{"Connection from 1.2.3.4:5"}), "Connection from 1.2.3.4:5");
  EXPECT_EQ(event_text_line(SessionStarted{"iPhone", "LAN", 3, 1'500'000}),
            "Session: iPhone \u2014 3 file(s), 1.5 MB \u2014 via LAN");
  EXPECT_EQ(event_text_line(FileFinished{"a.jpg", "ab", "", "hash mismatch", false}),
            "\u2716 a.jpg: hash mismatch");
}

// Whatever a peer puts in its texts, a plain line stays one line and carries no terminal command:
// controls, line separators and bidi controls show escaped, invalid UTF-8 as U+FFFD.
TEST(EventPrinter, TextLinesEscapeWhatAPeerMayUseToDriveTheTerminal) {
  struct Case {
    ServerEvent event;
    const char* line;
  };
  const Case cases[] = {
      {SessionStarted{"\x1b]0;owned\x07\x1b[2J", "LAN", 1, 5},
       "Session: \\u{1b}]0;owned\\u{7}\\u{1b}[2J \u2014 1 file(s), 5 B \u2014 via LAN"},
      {SessionStarted{"a\nSession ended", "LAN", 0, 0},
       "Session: a\\nSession ended \u2014 0 file(s), 0 B \u2014 via LAN"},
      {FileStarted{"holiday\u202Egpj.exe", "photo\r\u2714 x saved as x", 7},
       "Receiving holiday\\u{202e}gpj.exe (photo\\r\u2714 x saved as x, 7 B)"},
      {FileProgress{"a\u2028b\u2029c", 1, 2, 0.0}, "  a\\u{2028}b\\u{2029}c: 1 B of 2 B at 0 B/s"},
      {FileFinished{"x\xC2\x9B"
                    "2J\x7F",
                    "ab", "x\xC2\x85.jpg", "", true},
       "\u2714 x\\u{9b}2J\\u{7f} saved as x\\u{85}.jpg (sha256 ab)"},
      {FileFinished{"bad\xFF\xC3", "ab", "", "hash mismatch", false},
       "\u2716 bad\uFFFD\uFFFD: hash mismatch"},
      {Summary{{"a\nBatch check: 9 verified, 0 failed", "\u2066b\u2069", "tab\there"}, 0, 3},
       "Batch check: 0 verified, 3 failed (a\\nBatch check: 9 verified, 0 failed, \\u{2066}b\\u{2069}, "
       "tab\\there)"},
      {Log{std::string("nul\0and\u200Fmark\u061C"sv)}, "nul\\0and\\u{200f}mark\\u{61c}"},
  };
  for (const auto& c : cases) EXPECT_EQ(event_text_line(c.event), c.line) << event_name(c.event);
  EXPECT_EQ(event_text_line(RelayEvent{relay_event::Error{"x\r\n\x1b[1mforged"}}),
            "Tolvar error: x\\r\\n\\u{1b}[1mforged");
}

TEST(EventPrinter, JsonLinesKeepTheirOwnEscaping) {
  EXPECT_EQ(event_json_line(FileStarted{"a\nb\x1b\u202E", "k", 1}),
            "{\"event\":\"FileStarted\",\"kind\":\"k\",\"name\":\"a\\nb\\u001b\\u202e\",\"size\":1}");
}

// A JSON line is valid whatever it holds, but a field of it may be printed:
// every character the plain lines escape is written as \uXXXX, which a JSON
// reader decodes to the very text the peer sent. What shows as itself stays raw.
TEST(EventPrinter, JsonLinesEscapeWhatWouldNotShowAsItself) {
  struct Case {
    const char* why;
    std::string text;
    std::string escaped;  // as the line's string holds it
  };
  const Case cases[] = {
      {"next line (C1)", "a\u0085b", "a\\u0085b"},
      {"control sequence introducer (C1)", "\u009B2J", "\\u009b2J"},
      {"right-to-left override", "holiday\u202Egpj.exe", "holiday\\u202egpj.exe"},
      {"left-to-right isolate", "\u2066x\u2069", "\\u2066x\\u2069"},
      {"line separator", "a\u2028b", "a\\u2028b"},
      {"right-to-left mark", "\u200F", "\\u200f"},
      {"byte-order mark", "\uFEFFx", "\\ufeffx"},
      {"delete", "x\x7F", "x\\u007f"},
      {"a private-use character beyond U+FFFF, as a surrogate pair", "\U00100000", "\\udbc0\\udc00"},
      {"a non-character beyond U+FFFF", "\U0001FFFF", "\\ud83f\\udfff"},
      {"an emoji shows as itself", "\U0001F600", "\U0001F600"},
      {"accented and CJK letters show as themselves", "\u00e9 \u65e5\u672c", "\u00e9 \u65e5\u672c"},
      {"C0 controls keep the writer's escapes", "\x1b[2J\t", "\\u001b[2J\\t"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    const std::string line = event_json_line(Log{c.text});
    EXPECT_EQ(line, "{\"event\":\"Log\",\"line\":\"" + c.escaped + "\"}");
    EXPECT_EQ(Json::parse(line).at("line").get<std::string>(), c.text);
  }
  // The writer shows invalid UTF-8 as U+FFFD, and what follows is escaped as ever.
  EXPECT_EQ(event_json_line(Log{"a\xFF\xC2\x85"}), "{\"event\":\"Log\",\"line\":\"a\uFFFD\\u0085\"}");
  // Every string of an event, the payload's keys in order.
  const std::string name = "\u009B\u202E.jpg";
  const std::string line = event_json_line(FileFinished{name, "ab", name, name, false});
  EXPECT_EQ(line,
            R"({"event":"FileFinished","error":"\u009b\u202e.jpg","name":"\u009b\u202e.jpg","ok":false,)"
            R"("saved":"\u009b\u202e.jpg","sha256":"ab"})");
  EXPECT_EQ(Json::parse(line).at("saved").get<std::string>(), name);
}

// A relay worker announces the tunnel, then its session greets the phone; a
// printer that wakes after both must still print them in that order.
TEST(EventPrinter, TakesTheEventsOfBothChannelsInTheOrderSent) {
  auto [server_tx, server_rx] = Channel<ServerEvent>::create();
  auto [relay_tx, relay_rx] = Channel<RelayEvent>::create();
  relay_tx.send(relay_event::Status{"Encrypted tunnel established."});
  server_tx.send(SessionStarted{"iPhone", "Tolvar", 1, 5});
  server_tx.send(SessionEnded{});
  relay_tx.send(relay_event::Status{"Session finished."});
  server_tx.send(Log{"later"});

  std::vector<std::string> lines;
  while (auto event = take_next_event(server_rx, relay_rx)) {
    lines.push_back(std::visit([](const auto& e) { return event_json_line(e); }, *event));
  }
  EXPECT_EQ(lines, (std::vector<std::string>{
                       R"({"event":"Status","text":"Encrypted tunnel established."})",
                       R"({"event":"SessionStarted","bytes":5,"device":"iPhone","files":1,"via":"Tolvar"})",
                       R"({"event":"SessionEnded"})",
                       R"({"event":"Status","text":"Session finished."})",
                       R"({"event":"Log","line":"later"})",
                   }));
}

}  // namespace
}  // namespace kesto
