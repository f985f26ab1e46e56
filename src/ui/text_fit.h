// Shortening a text with "…" so that it fits a width: labels that must stay
// inside their card give way instead of running past its edge.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace kesto::ui {

// Width of a text as it will be drawn (pixels, or any unit: only comparisons matter).
using TextWidth = std::function<float(std::string_view)>;

// The text itself when it fits; else its longest beginning followed by "…"
// that fits; "" when not even "…" fits. Cuts only between characters, and never
// between a character and the marks that attach to it.
std::string fit_end(std::string_view text, float width, const TextWidth& width_of);

// Like fit_end, but keeps the beginning and the end and puts "…" in the middle;
// the end gets the extra character, so a path keeps its last folder's name.
std::string fit_middle(std::string_view text, float width, const TextWidth& width_of);

// `before`, `part` and `after` joined, where only `part` gives way (at its
// end) so that the whole fits; when even an empty part is too wide, the whole
// is shortened at its end.
std::string fit_part_end(std::string_view before, std::string_view part, std::string_view after, float width,
                         const TextWidth& width_of);

// Byte offsets where a cut may fall: the start of every character that does
// not attach to the one before it, and the end of the text.
std::vector<std::size_t> cut_points(std::string_view text);

}  // namespace kesto::ui
