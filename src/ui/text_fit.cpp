#include "ui/text_fit.h"

#include "common/utf8.h"

namespace kesto::ui {

namespace {

constexpr std::string_view ELLIPSIS = "\u2026";

// Marks and joiners that belong to the character before them: cutting there
// would leave a lone accent, or split an emoji sequence or a variation.
bool attaches_to_previous(char32_t c) {
  return (c >= 0x0300 && c <= 0x036F)       // combining diacritical marks
         || c == 0x200C || c == 0x200D      // zero-width non-joiner and joiner
         || (c >= 0xFE00 && c <= 0xFE0F)    // variation selectors
         || (c >= 0x1F3FB && c <= 0x1F3FF)  // skin tones
         || (c >= 0xE0100 && c <= 0xE01EF);
}

// The largest count in [0, limit] for which `fits` holds, given that it holds
// for a count whenever it holds for a larger one; -1 when it holds for none.
template <typename Fits>
long largest_fitting(long limit, Fits fits) {
  long low = 0, high = limit, best = -1;
  while (low <= high) {
    const long middle = low + (high - low) / 2;
    if (fits(middle)) {
      best = middle;
      low = middle + 1;
    } else {
      high = middle - 1;
    }
  }
  return best;
}

}  // namespace

std::vector<std::size_t> cut_points(std::string_view text) {
  std::vector<std::size_t> points;
  bool after_joiner = false;
  for (std::size_t i = 0; i < text.size();) {
    const auto decoded = decode_utf8_at(text, i);
    const char32_t c = decoded ? decoded->code_point : U'\uFFFD';
    if (i == 0 || (!attaches_to_previous(c) && !after_joiner)) points.push_back(i);
    after_joiner = c == 0x200D;
    i += decoded ? decoded->length : 1;
  }
  points.push_back(text.size());
  return points;
}

std::string fit_end(std::string_view text, float width, const TextWidth& width_of) {
  if (width_of(text) <= width) return std::string(text);
  const std::vector<std::size_t> points = cut_points(text);
  auto candidate = [&](long kept) {
    return std::string(text.substr(0, points[kept])) + std::string(ELLIPSIS);
  };
  // Every character but the last may be kept: all of them would be the text itself.
  const long chars = static_cast<long>(points.size()) - 1;
  const long kept = largest_fitting(chars - 1, [&](long k) { return width_of(candidate(k)) <= width; });
  return kept < 0 ? std::string() : candidate(kept);
}

std::string fit_middle(std::string_view text, float width, const TextWidth& width_of) {
  if (width_of(text) <= width) return std::string(text);
  const std::vector<std::size_t> points = cut_points(text);
  const long chars = static_cast<long>(points.size()) - 1;
  auto candidate = [&](long kept) {
    const long head = kept / 2;
    const long tail = kept - head;
    return std::string(text.substr(0, points[head])) + std::string(ELLIPSIS) +
           std::string(text.substr(points[chars - tail]));
  };
  const long kept = largest_fitting(chars - 1, [&](long k) { return width_of(candidate(k)) <= width; });
  return kept < 0 ? std::string() : candidate(kept);
}

std::string fit_part_end(std::string_view before, std::string_view part, std::string_view after, float width,
                         const TextWidth& width_of) {
  auto joined = [&](std::string_view middle) {
    return std::string(before) + std::string(middle) + std::string(after);
  };
  if (width_of(joined("")) > width) return fit_end(joined(part), width, width_of);
  return joined(fit_end(part, width, [&](std::string_view p) { return width_of(joined(p)); }));
}

}  // namespace kesto::ui
