#include "transfer/file_names.h"

#include <algorithm>
#include <vector>

#include "common/text_controls.h"
#include "common/utf8.h"
#include "platform/fs.h"

namespace kesto {

namespace {

// Characters Windows forbids in names, controls, and the characters that make
// a file manager show the name in another order than it has ("holiday\u202Egpj.exe").
bool is_forbidden_in_file_name(char32_t c) {
  if (is_control_character(c) || is_bidi_control(c)) return true;
  return c < 0x80 && std::string_view("\"*:<>?|").find(static_cast<char>(c)) != std::string_view::npos;
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// `text` must be valid UTF-8.
std::string_view trim_white_space(std::string_view text) {
  while (!text.empty()) {
    auto first = decode_utf8_at(text, 0);
    if (!first || !is_white_space(first->code_point)) break;
    text.remove_prefix(first->length);
  }
  while (!text.empty()) {
    const std::size_t start = last_char_start(text);
    auto last = decode_utf8_at(text, start);
    if (!last || !is_white_space(last->code_point)) break;
    text.remove_suffix(text.size() - start);
  }
  return text;
}

std::string_view drop_trailing_dots(std::string_view text) {
  while (text.ends_with('.')) text.remove_suffix(1);
  return text;
}

// The folder parts dropped, forbidden characters replaced, and every byte that
// is not UTF-8 turned into U+FFFD, so that what follows works on whole characters.
std::string replace_forbidden(std::string_view name) {
  if (auto separator = name.find_last_of("/\\"); separator != std::string_view::npos) {
    name.remove_prefix(separator + 1);
  }
  std::string replaced;
  replaced.reserve(name.size());
  for (std::size_t i = 0; i < name.size();) {
    const auto decoded = decode_utf8_at(name, i);
    if (!decoded) {
      append_utf8(replaced, U'\uFFFD');
      ++i;
    } else if (is_forbidden_in_file_name(decoded->code_point)) {
      replaced += '_';
      i += decoded->length;
    } else {
      replaced.append(name.substr(i, decoded->length));
      i += decoded->length;
    }
  }
  return replaced;
}

struct SplitName {
  std::string_view stem;
  std::string_view extension;  // from the last dot on; a dot that starts the name does not count
};

SplitName split_extension(std::string_view name) {
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return {name, {}};
  return {name.substr(0, dot), name.substr(dot)};
}

// The longest start of `head`, ending at a character boundary, with which
// head + tail fits the file system; empty when not even one character does.
std::string_view longest_fitting_start(std::string_view head, std::string_view tail) {
  std::vector<std::size_t> ends;  // where each character of head ends
  for (std::size_t i = 0; i < head.size();) {
    const auto decoded = decode_utf8_at(head, i);
    i += decoded ? decoded->length : 1;
    ends.push_back(i);
  }
  std::string candidate;
  auto fits = [&](std::size_t end) {
    candidate.assign(head.substr(0, end));
    candidate += tail;
    return platform::file_name_fits(candidate);
  };
  // A shorter start never makes the name longer: the fitting ends come first.
  const auto first_too_long = std::partition_point(ends.begin(), ends.end(), fits);
  return first_too_long == ends.begin() ? std::string_view() : head.substr(0, *std::prev(first_too_long));
}

// "{stem}{marker}{extension}{end}", its stem shortened as far as the file
// system needs. An extension too long to keep with even one character of the
// stem is treated as part of the stem, so the name is never empty and always fits.
std::string fitted_name(std::string_view name, std::string_view marker, std::string_view end) {
  const auto [stem, extension] = split_extension(name);
  std::string tail(marker);
  tail += extension;
  tail += end;
  std::string_view kept = longest_fitting_start(stem, tail);
  if (kept.empty()) {
    tail.assign(marker);
    tail += end;
    kept = longest_fitting_start(name, tail);
  }
  return std::string(kept) + tail;
}

// Windows keeps neither from the end of a name.
std::string_view drop_trailing_dots_and_blanks(std::string_view text) {
  while (text.ends_with('.') || text.ends_with(' ')) text.remove_suffix(1);
  return text;
}

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [&](char x, char y) { return lower(x) == lower(y); });
}

// Windows reads a name as a device when the part before its first dot, blanks
// at its ends ignored, is a device's name.
bool is_windows_device_name(std::string_view name) {
  std::string_view base = name.substr(0, name.find('.'));
  while (base.starts_with(' ')) base.remove_prefix(1);
  while (base.ends_with(' ')) base.remove_suffix(1);
  static constexpr std::string_view devices[] = {"con", "prn", "aux", "nul", "conin$", "conout$"};
  for (const std::string_view device : devices) {
    if (equals_ignoring_ascii_case(base, device)) return true;
  }
  // COM and LPT with a digit, or with a superscript one, two or three.
  if (base.size() < 4 || (!equals_ignoring_ascii_case(base.substr(0, 3), "com") &&
                          !equals_ignoring_ascii_case(base.substr(0, 3), "lpt"))) {
    return false;
  }
  const std::string_view number = base.substr(3);
  return (number.size() == 1 && number[0] >= '0' && number[0] <= '9') || number == "\xC2\xB9" ||
         number == "\xC2\xB2" || number == "\xC2\xB3";
}

// The names that go on disk: on Windows made safe there as well, whatever
// shortening made of them.
std::string on_this_system(std::string name) {
#ifdef _WIN32
  return windows_safe_name(name);
#else
  return name;
#endif
}

}  // namespace

std::string windows_safe_name(std::string_view name) {
  std::string mended(name);
  for (char& c : mended) {
    // Bytes below 0x80 are whole characters in UTF-8, so this never splits one.
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || std::string_view("<>:\"/\\|?*").find(c) != std::string_view::npos) c = '_';
  }
  mended = std::string(drop_trailing_dots_and_blanks(mended));
  // Each round makes the name fit or starts it with "_", which no device name
  // does and which shortening keeps: at most three rounds.
  for (;;) {
    if (mended.empty()) mended = "file.bin";
    if (is_windows_device_name(mended)) mended.insert(0, "_");
    if (platform::file_name_fits(mended)) return mended;
    mended = std::string(drop_trailing_dots_and_blanks(fitted_name(mended, "", "")));
  }
}

std::string sanitize_file_name(std::string_view name) {
  const std::string replaced = replace_forbidden(name);
  std::string safe(drop_trailing_dots(trim_white_space(replaced)));
  if (!platform::file_name_fits(safe)) {
    safe = fitted_name(safe, "", "");
    // A cut at the end of the name may leave white space or a dot last, which
    // Windows would drop from the name it stores.
    std::string_view cut = safe;
    for (;;) {
      const std::string_view trimmed = drop_trailing_dots(trim_white_space(cut));
      if (trimmed.size() == cut.size()) break;
      cut = trimmed;
    }
    safe = std::string(cut);
  }
  return safe.empty() ? std::string("file.bin") : safe;
}

std::string numbered_name(std::string_view safe_name, std::uint64_t n) {
  const std::string marker = n < 2 ? std::string() : " (" + std::to_string(n) + ")";
  return on_this_system(fitted_name(safe_name, marker, ""));
}

std::string temporary_name(std::string_view safe_name, std::uint64_t attempt) {
  const std::string end = attempt == 0 ? std::string(".part") : "." + std::to_string(attempt) + ".part";
  return on_this_system(fitted_name(safe_name, "", end));
}

}  // namespace kesto
