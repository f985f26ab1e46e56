// Applying worker events to the application state: the part of every frame
// that comes before drawing.
#pragma once

#include "app/events.h"
#include "app/receiver_app.h"

namespace kesto {

inline constexpr std::size_t LOG_LIMIT = 400;
inline constexpr std::size_t LOG_TRIM = 100;
// Rows kept: beyond ROW_LIMIT the oldest ROW_TRIM go at once, counted in
// `rows_let_go`, so a session of any number of files holds the window's memory
// to about ROW_LIMIT rows of at most a few hundred bytes each.
inline constexpr std::size_t ROW_LIMIT = 10'000;
inline constexpr std::size_t ROW_TRIM = 1'000;

// What a row keeps of the sender's kind of file: one of the kinds the window
// shows an icon of, else "other". The sender's own text, of any length, never
// stays in a row.
std::string_view row_kind(std::string_view kind);

void apply_event(ReceiverApp& app, ServerEvent event);
void apply_event(ReceiverApp& app, RelayEvent event);

// Drains every waiting ServerEvent, then every waiting RelayEvent, applying
// each in order; `observe` sees each event just before it is applied.
void apply_pending_events(ReceiverApp& app);
template <class Observer>
void apply_pending_events(ReceiverApp& app, Observer&& observe) {
  while (auto event = app.server_rx.try_receive()) {
    observe(*event);
    apply_event(app, std::move(*event));
  }
  while (auto event = app.relay_rx.try_receive()) {
    observe(*event);
    apply_event(app, std::move(*event));
  }
}

// "{device} — {files} file(s), {size} — via {via}"
std::string session_line_text(const server_event::SessionStarted& started);

}  // namespace kesto
