/*
 * Folds the events of the sessions and the relay into ReceiverApp, one at a time and without a
 * lock, so the calls belong on the thread that owns the state. A session's start empties the
 * table, each file adds a row, and later events find that row by name while it is still receiving.
 * The session's end marks the rows left unfinished. Rows and log lines are both capped by dropping
 * the oldest in blocks.
 */
#include "app/update.h"

#include <algorithm>

#include "common/overloaded.h"
#include "ui/format.h"

namespace kesto {

namespace {

// The newest row of that name that is still receiving.
TransferRow* find_receiving_row(ReceiverApp& app, const std::string& name) {
  // Searches from the back because a session may repeat a name: the latest unfinished row gets the
  // event. The pointer refers into the vector, so it must not be kept past an insertion or a trim.
  // Null means that no such row is left.
  auto row = std::find_if(app.transfers.rbegin(), app.transfers.rend(), [&](const TransferRow& r) {
    return r.state == RowState::Receiving && r.name == name;
  });
  return row == app.transfers.rend() ? nullptr : &*row;
}

// Lets the oldest rows go once there are too many, keeping count of them and
// of how many of them were verified.
void trim_rows(ReceiverApp& app) {
  // Dropping a block at a time keeps the erase, which shifts all later rows, from running for
  // every new file. With a limit of 10 and a trim of 4, the 11th row would leave 7. ROW_TRIM must
  // not exceed the number of rows present.
  if (app.transfers.size() <= ROW_LIMIT) return;
  const auto trimmed_end = app.transfers.begin() + ROW_TRIM;
  app.rows_let_go.count += ROW_TRIM;
  // Counted before the erase, while the rows' states can still be read.
  app.rows_let_go.verified += static_cast<std::uint64_t>(
      std::count_if(app.transfers.begin(), trimmed_end,
                    [](const TransferRow& row) { return row.state == RowState::Verified; }));
  app.transfers.erase(app.transfers.begin(), trimmed_end);
}

}  // namespace

// Returns a view of a literal, never of the argument, so the result outlives the event's text. The
// match is exact: "Photo" gives "other".
std::string_view row_kind(std::string_view kind) {
  for (const std::string_view known : {"photo", "video", "music", "document", "screenshot"}) {
    if (kind == known) return known;
  }
  return "other";
}

std::string session_line_text(const server_event::SessionStarted& started) {
  return started.device + " \u2014 " + std::to_string(started.files) + " file(s), " +
         format_size(started.bytes) + " \u2014 via " + started.via;
}

// Takes the event by value so that the handlers can move its texts into the state. There is no
// catch-all handler: a new event type does not compile until it gets one here.
void apply_event(ReceiverApp& app, ServerEvent event) {
  using namespace server_event;
  std::visit(Overloaded{
                 [&](Listening& e) { app.listen_addr = std::move(e.addr); },
                 [&](SessionStarted& e) {
                   app.session_line = session_line_text(e);
                   app.session_device = e.device;
                   // Only what belongs to one session is reset; the log and the listening address
                   // carry on.
                   app.transfers.clear();
                   app.rows_let_go = {};
                   app.validation.reset();
                   ++app.sessions_started;
                 },
                 [&](FileStarted& e) {
                   app.transfers.push_back(TransferRow{.name = std::move(e.name),
                                                       .kind = std::string(row_kind(e.kind)),
                                                       .size = e.size,
                                                       .state = RowState::Receiving});
                   // Runs after the insertion, so the new row, being last, is not among those
                   // trimmed.
                   trim_rows(app);
                 },
                 [&](FileProgress& e) {
                   if (TransferRow* row = find_receiving_row(app, e.name)) {
                     row->size = e.total;
                     row->received = e.received;
                     row->speed = e.speed;
                     // An interrupted row keeps the state Receiving, so progress arriving
                     // afterwards still finds it and takes the mark away.
                     row->interrupted = false;
                   }
                 },
                 [&](FileFinished& e) {
                   if (TransferRow* row = find_receiving_row(app, e.name)) {
                     row->state = e.ok ? RowState::Verified : RowState::Failed;
                     // Set for a failed file too, so `received` equals `size` in a finished row.
                     // Its state is no longer Receiving, so later progress of that name passes it
                     // by.
                     row->received = row->size;
                     row->saved = std::move(e.saved);
                     row->error = std::move(e.error);
                   }
                 },
                 [&](Summary& e) {
                   app.validation = ValidationSummary{e.verified, e.failed, std::move(e.mismatched)};
                 },
                 [&](SessionEnded&) {
                   for (TransferRow& row : app.transfers) {
                     if (row.state == RowState::Receiving) row.interrupted = true;
                   }
                   // The rows, the validation and session_device stay, so the finished session can
                   // still be shown until the next one starts.
                   app.session_line.reset();
                   app.busy = false;
                 },
                 [&](Log& e) {
                   app.log.push_back(std::move(e.line));
                   // Trimmed in blocks like the rows, but without keeping a count of what went.
                   if (app.log.size() > LOG_LIMIT) {
                     app.log.erase(app.log.begin(), app.log.begin() + LOG_TRIM);
                   }
                 },
             },
             event);
}

// Only Error clears `busy` here; signing in or receiving a pairing code leaves the attempt
// running.
void apply_event(ReceiverApp& app, RelayEvent event) {
  using namespace relay_event;
  std::visit(Overloaded{
                 [&](Status& e) { app.relay_status = std::move(e.text); },
                 [&](SignedIn&) { app.relay_status = "Signed in."; },
                 [&](PairingCode& e) {
                   app.pairing_code = std::move(e.code);
                   app.code_expires_in = e.expires_in;
                 },
                 [&](Fingerprint& e) { app.fingerprint = std::move(e.text); },
                 [&](Error& e) {
                   app.relay_status = "Error: " + e.message;
                   app.busy = false;
                 },
             },
             event);
}

void apply_pending_events(ReceiverApp& app) {
  // Passes a callback that does nothing; being generic, it accepts either kind of event.
  apply_pending_events(app, [](const auto&) {});
}

}  // namespace kesto
