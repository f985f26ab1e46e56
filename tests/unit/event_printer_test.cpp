#include "headless/event_printer.h"

#include <gtest/gtest.h>

namespace kesto {
namespace {

using namespace server_event;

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

}  // namespace
}  // namespace kesto
