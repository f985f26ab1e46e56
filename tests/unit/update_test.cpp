/*
 * Checks how apply_event folds server and relay events into a ReceiverApp, and how
 * apply_pending_events drains the two channels that feed it. Most tests call apply_event directly
 * on a fresh state and read its fields, so the order of calls stands for the order of arrival.
 * Together they pin the rules for transfer rows: which row an event matches, what finishes or
 * interrupts it, and when old rows are let go.
 */
#include "app/update.h"

#include <gtest/gtest.h>

namespace kesto {
namespace {

using namespace server_event;

// An application state with live channels but no listener: just what the frame update touches.
ReceiverApp make_app() {
  // Both ends of each channel go into the state, so a test can send through app.server_tx or
  // app.relay_tx and drain the events in the same thread.
  auto [server_tx, server_rx] = Channel<ServerEvent>::create();
  auto [relay_tx, relay_rx] = Channel<RelayEvent>::create();
  return ReceiverApp{.server_rx = std::move(server_rx),
                     .relay_rx = std::move(relay_rx),
                     .relay_tx = std::move(relay_tx),
                     .server_tx = std::move(server_tx),
                     .shared = std::make_shared<SharedSettings>()};
}

TEST(Update, SessionStartedReplacesTheLineAndClearsTheLastSession) {
  ReceiverApp app = make_app();
  // Leaves a row and a validation result behind, so that the checks after SessionStarted show both
  // being cleared.
  apply_event(app, FileStarted{"old.jpg", "photo", 1});
  apply_event(app, Summary{{}, 1, 0});
  apply_event(app, SessionStarted{"iPhone", "LAN", 3, 1'500'000});
  // The unit is decimal: 1'500'000 bytes are shown as 1.5 MB.
  EXPECT_EQ(app.session_line, "iPhone \u2014 3 file(s), 1.5 MB \u2014 via LAN");
  EXPECT_TRUE(app.transfers.empty());
  EXPECT_FALSE(app.validation);
  EXPECT_EQ(app.sessions_started, 1u);
  apply_event(app, SessionStarted{"iPhone", "LAN", 1, 1});
  EXPECT_EQ(app.sessions_started, 2u) << "every session counts, so the view can scroll back to the top";
}

TEST(Update, TheSendersNameOutlivesTheSessionLine) {
  ReceiverApp app = make_app();
  apply_event(app, SessionStarted{"Ann — iPhone", "Tolvar", 2, 30});
  EXPECT_EQ(app.session_device, "Ann — iPhone");
  apply_event(app, SessionEnded{});
  EXPECT_FALSE(app.session_line);
  EXPECT_EQ(app.session_device, "Ann — iPhone") << "the window tells the name after the session ended";
}

TEST(Update, RowsAreMatchedFromTheNewestReceivingRow) {
  ReceiverApp app = make_app();
  apply_event(app, FileStarted{"IMG.jpg", "photo", 10});
  apply_event(app, FileStarted{"IMG.jpg", "photo", 20});
  // Two rows share the name, so the search has to run from the back: index 1 takes the progress
  // and index 0 stays at 0.
  apply_event(app, FileProgress{"IMG.jpg", 5, 25, 100.0});
  EXPECT_EQ(app.transfers[1].received, 5u);
  EXPECT_EQ(app.transfers[1].size, 25u) << "the total replaces the size";
  EXPECT_EQ(app.transfers[1].speed, 100.0);
  EXPECT_EQ(app.transfers[0].received, 0u);

  apply_event(app, FileFinished{"IMG.jpg", "ab", "", "hash mismatch", false});
  EXPECT_EQ(app.transfers[1].state, RowState::Failed);
  // Finishing moves received from 5 to the full size of 25, even though the file failed.
  EXPECT_EQ(app.transfers[1].received, 25u);
  EXPECT_EQ(app.transfers[1].error, "hash mismatch");
  EXPECT_EQ(app.transfers[0].state, RowState::Receiving) << "only the newer row changes";

  // The finished row no longer takes progress; the older one, still receiving, does.
  apply_event(app, FileProgress{"IMG.jpg", 7, 10, 1.0});
  EXPECT_EQ(app.transfers[1].received, 25u);
  EXPECT_EQ(app.transfers[0].received, 7u);

  apply_event(app, FileFinished{"IMG.jpg", "cd", "IMG (2).jpg", "", true});
  EXPECT_EQ(app.transfers[0].state, RowState::Verified);
  EXPECT_EQ(app.transfers[0].saved, "IMG (2).jpg");

  apply_event(app, FileFinished{"IMG.jpg", "ef", "x", "", true});  // nothing left receiving: ignored
  apply_event(app, FileProgress{"other.jpg", 1, 1, 1.0});
  EXPECT_EQ(app.transfers[0].saved, "IMG (2).jpg");
  EXPECT_EQ(app.transfers.size(), 2u);
}

TEST(Update, LogIsTrimmedFrom401To301) {
  ReceiverApp app = make_app();
  for (int i = 1; i <= 400; ++i) apply_event(app, Log{std::to_string(i)});
  EXPECT_EQ(app.log.size(), 400u);
  apply_event(app, Log{"401"});
  ASSERT_EQ(app.log.size(), 301u);
  EXPECT_EQ(app.log.front(), "101");
  EXPECT_EQ(app.log.back(), "401");
}

TEST(Update, SessionEndedClearsTheLineAndBusy) {
  ReceiverApp app = make_app();
  app.busy = true;
  apply_event(app, SessionStarted{"a", "LAN", 0, 0});
  apply_event(app, Summary{{"x"}, 0, 1});
  apply_event(app, SessionEnded{});
  EXPECT_FALSE(app.session_line);
  EXPECT_FALSE(app.busy);
  ASSERT_TRUE(app.validation) << "the result stays until the next session";
  EXPECT_EQ(app.validation->mismatched, std::vector<std::string>{"x"});
}

TEST(Update, RelayEvents) {
  ReceiverApp app = make_app();
  app.busy = true;
  apply_event(app, RelayEvent{relay_event::Status{"Waiting for the phone…"}});
  EXPECT_EQ(app.relay_status, "Waiting for the phone…");
  apply_event(app, RelayEvent{relay_event::SignedIn{}});
  EXPECT_EQ(app.relay_status, "Signed in.");
  apply_event(app, RelayEvent{relay_event::PairingCode{"ABC123", 300}});
  EXPECT_EQ(app.pairing_code, "ABC123");
  EXPECT_EQ(app.code_expires_in, 300u);
  apply_event(app, RelayEvent{relay_event::Fingerprint{"12 34"}});
  EXPECT_EQ(app.fingerprint, "12 34");
  apply_event(app, RelayEvent{relay_event::Error{"timeout"}});
  EXPECT_EQ(app.relay_status, "Error: timeout");
  EXPECT_FALSE(app.busy);
}

TEST(Update, PendingEventsAreDrainedServerChannelFirst) {
  ReceiverApp app = make_app();
  UiHandle ui;
  // The relay event is sent first and yet expected last: draining goes by channel, and the order
  // of sending holds only within the server channel.
  send_relay_event(app.relay_tx, ui, relay_event::Status{"relay"});
  EventSink sink(app.server_tx, ui);
  sink.log("one");
  sink.send(Listening{"0.0.0.0:5960"});
  std::vector<std::string> seen;
  apply_pending_events(app, [&](const auto& event) { seen.emplace_back(event_name(event)); });
  EXPECT_EQ(seen, (std::vector<std::string>{"Log", "Listening", "Status"}));
  EXPECT_EQ(app.listen_addr, "0.0.0.0:5960");
  EXPECT_EQ(app.relay_status, "relay");
}

TEST(EventSink, SendsAfterTheWindowIsGoneAreDroppedButStillAskForARepaint) {
  int repaints = 0;
  auto [tx, rx] = Channel<ServerEvent>::create();
  EventSink sink(tx, UiHandle([&] { ++repaints; }));
  { auto gone = std::move(rx); }
  // The receiver was moved into gone and destroyed with that scope, so this event has nowhere to
  // go. The repaint callback must still run, once.
  sink.log("nobody listens");
  EXPECT_EQ(repaints, 1);
}

TEST(Update, RowsStillReceivingWhenTheSessionEndsAreInterrupted) {
  ReceiverApp app = make_app();
  apply_event(app, SessionStarted{"a", "LAN", 2, 30});
  apply_event(app, FileStarted{"done.jpg", "photo", 10});
  apply_event(app, FileFinished{"done.jpg", "ab", "done.jpg", "", true});
  apply_event(app, FileStarted{"cut.mov", "video", 20});
  apply_event(app, FileProgress{"cut.mov", 8, 20, 1000.0});
  EXPECT_FALSE(app.transfers[1].interrupted) << "not while the session runs";
  // The end of the session marks what is still in Receiving: done.jpg has already been verified,
  // while cut.mov stopped at 8 of 20 bytes.
  apply_event(app, SessionEnded{});
  EXPECT_FALSE(app.transfers[0].interrupted) << "a finished row is not";
  EXPECT_TRUE(app.transfers[1].interrupted);
  EXPECT_EQ(app.transfers[1].state, RowState::Receiving) << "its state stays";
  EXPECT_EQ(app.transfers[1].received, 8u);

  // Another session, still sending to the same list, brings the row back.
  apply_event(app, FileProgress{"cut.mov", 9, 20, 1000.0});
  EXPECT_FALSE(app.transfers[1].interrupted);
}

TEST(Update, ARowKeepsOnlyAKnownKindOfFile) {
  const struct {
    std::string sent;
    std::string kept;
  } cases[] = {
      {"photo", "photo"},
      {"video", "video"},
      {"music", "music"},
      {"document", "document"},
      {"screenshot", "screenshot"},
      {"Photo", "other"},  // compared exactly, as the icon is chosen
      {"", "other"},
      {std::string(60'000, 'k'), "other"},  // a sender's text never stays
  };
  for (const auto& c : cases) {
    // Cut to 20 characters, because one case sends a kind of 60,000 that would flood the output of
    // a failure.
    SCOPED_TRACE(c.sent.substr(0, 20));
    ReceiverApp app = make_app();
    apply_event(app, FileStarted{"a.bin", c.sent, 1});
    EXPECT_EQ(app.transfers.back().kind, c.kept);
  }
}

TEST(Update, BeyondTheRowLimitTheOldestRowsGoAndAreCounted) {
  ReceiverApp app = make_app();
  apply_event(app, SessionStarted{"a", "LAN", 0, 0});
  // Every other row verified, the rest failed.
  for (std::size_t i = 0; i < ROW_LIMIT; ++i) {
    const std::string name = std::to_string(i);
    apply_event(app, FileStarted{name, "photo", 1});
    apply_event(app, FileFinished{name, "ab", name, i % 2 == 0 ? "" : "hash mismatch", i % 2 == 0});
  }
  EXPECT_EQ(app.transfers.size(), ROW_LIMIT);
  // Exactly at the limit nothing is let go yet.
  EXPECT_EQ(app.rows_let_go.count, 0u);

  apply_event(app, FileStarted{"one more", "photo", 1});
  // The new row makes ROW_LIMIT + 1, one too many, so a whole block of ROW_TRIM rows leaves from
  // the front. Names count from 0, which makes the row named ROW_TRIM the first one left.
  EXPECT_EQ(app.transfers.size(), ROW_LIMIT + 1 - ROW_TRIM);
  EXPECT_EQ(app.transfers.front().name, std::to_string(ROW_TRIM));
  EXPECT_EQ(app.transfers.back().name, "one more");
  EXPECT_EQ(app.rows_let_go.count, ROW_TRIM);
  // Rows 0 to ROW_TRIM - 1 are gone, and those with an even number were verified. That is exactly
  // half for an even ROW_TRIM; a block of 10 would hold 0, 2, 4, 6 and 8.
  EXPECT_EQ(app.rows_let_go.verified, ROW_TRIM / 2);

  // The newest row still follows its file.
  apply_event(app, FileFinished{"one more", "ab", "one more", "", true});
  EXPECT_EQ(app.transfers.back().state, RowState::Verified);

  // The counts belong to one session, so the next one starts them again at zero.
  apply_event(app, SessionStarted{"b", "LAN", 0, 0});
  EXPECT_EQ(app.rows_let_go.count, 0u);
  EXPECT_EQ(app.rows_let_go.verified, 0u);
}

}  // namespace
}  // namespace kesto
