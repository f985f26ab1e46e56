// Characters that must never reach a file name or a terminal as themselves,
// and how they are shown when a peer's text is printed.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace kesto {

// C0 controls, DEL and C1 controls.
bool is_control_character(char32_t c);

// The characters that reorder text on screen: embeddings, overrides,
// isolates and the directional marks.
bool is_bidi_control(char32_t c);

// What cannot be shown as itself: controls, separators other than the space,
// invisible formatting characters (bidi controls among them), private-use
// characters and non-characters.
bool is_unprintable(char32_t c);

// Appends an unprintable character visibly: \t, \r, \n, \0, else \u{hex}.
void append_escaped(std::string& out, char32_t c);

// The text with every unprintable character escaped and every invalid UTF-8
// byte shown as U+FFFD, so it prints as one line that carries no terminal command.
std::string escape_unprintable(std::string_view text);

// The same with each unprintable character written by `escape`, which appends
// the character's escape to `out`.
std::string escape_unprintable(std::string_view text, void (*escape)(std::string& out, char32_t c));

// The text as escape_unprintable shows it, cut after `max_characters` code
// points with "…" added when anything was cut: a peer's text shown on the
// desktop outside the window stays one short line, whatever its length.
std::string one_line_capped(std::string_view text, std::size_t max_characters);

}  // namespace kesto
