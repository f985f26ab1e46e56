/*
 * Sorts file names into a few fixed categories by extension alone; the file itself is not opened.
 * The extension is lowered and looked up in one list after another, and what no list holds is
 * "other". The returned views point at string literals, so they stay valid after the call.
 */
#include "file_kind.h"

#include <algorithm>
#include <span>
#include <string>

namespace kesto::send {

namespace {

// Entries in these lists must be lower case and without the dot, since they are compared with the
// lowered extension.
constexpr std::string_view PHOTO[] = {"jpg",  "jpeg", "png", "heic", "heif", "gif",
                                      "webp", "tiff", "bmp", "raw",  "dng"};
constexpr std::string_view VIDEO[] = {"mov", "mp4", "m4v", "avi", "mkv", "webm", "3gp"};
constexpr std::string_view MUSIC[] = {"mp3", "m4a", "aac", "wav", "flac", "ogg", "opus", "aiff"};
constexpr std::string_view DOCUMENT[] = {"pdf", "txt",  "doc",   "docx",    "xls", "xlsx",
                                         "ppt", "pptx", "odt",   "ods",     "odp", "rtf",
                                         "md",  "csv",  "pages", "numbers", "key", "epub"};

struct KindExtensions {
  std::string_view kind;
  std::span<const std::string_view> extensions;
};

constexpr KindExtensions KNOWN_KINDS[] = {
    {"photo", PHOTO}, {"video", VIDEO}, {"music", MUSIC}, {"document", DOCUMENT}};

std::string ascii_lower(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) {
    // Changes only A to Z, so the result does not depend on the locale and the bytes of UTF-8
    // characters stay as they are.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lower;
}

}  // namespace

std::string_view guess_file_kind(std::string_view file_name) {
  const std::size_t dot = file_name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return "other";
  // "IMG.JPG" gives "jpg"; "a.tar.gz" gives only "gz"; "name." gives an empty extension, which
  // matches nothing.
  const std::string extension = ascii_lower(file_name.substr(dot + 1));
  for (const auto& [kind, extensions] : KNOWN_KINDS) {
    if (std::ranges::find(extensions, extension) != extensions.end()) return kind;
  }
  return "other";
}

}  // namespace kesto::send
