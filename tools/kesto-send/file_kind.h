// The category a sender gives a file in "FILE", guessed from its extension.
#pragma once

#include <string_view>

namespace kesto::send {

// "photo", "video", "music", "document" or "other", by the text after the
// name's last dot, in any letter case. A name whose only dot is its first
// character (".profile") has no extension.
std::string_view guess_file_kind(std::string_view file_name);

}  // namespace kesto::send
