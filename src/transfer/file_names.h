// The names received files are stored under: the sender's name made harmless,
// the numbered names tried on a clash and the temporary names content goes
// into, each short enough for the file system to hold.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace kesto {

// The sender's name reduced to one harmless file name: folder parts dropped;
// characters Windows forbids, controls and the characters that reorder text
// on screen replaced by "_"; white space trimmed; trailing dots removed;
// "file.bin" when nothing is left. A name too long for the file system has its
// stem shortened at a character boundary and keeps its extension.
std::string sanitize_file_name(std::string_view name);

// `safe_name` for n = 1, "{stem} ({n}){ext}" for n >= 2: the extension starts at
// the last dot, unless that dot starts the name. The stem is shortened as far
// as the name needs to fit the file system. On Windows the result is then
// passed through windows_safe_name.
std::string numbered_name(std::string_view safe_name, std::uint64_t n);

// "{safe}.part" for attempt 0, "{safe}.{attempt}.part" after that, with the
// stem of the safe name shortened as far as the name needs to fit the file
// system. On Windows the result is then passed through windows_safe_name.
std::string temporary_name(std::string_view safe_name, std::uint64_t attempt);

// A name that Windows stores as exactly that name, in the folder, as a file:
// each character Windows forbids (<>:"/\|?* and U+0000 to U+001F) becomes "_",
// so no alternate data stream either; dots and blanks at the end go (Windows
// would drop them silently); a device name (CON, PRN, AUX, NUL, COM0 to COM9,
// LPT0 to LPT9, COM and LPT with a superscript 1 to 3, CONIN$, CONOUT$), in
// any case, alone or before a dot, gets "_" in front, since Windows would open
// the device instead; "file.bin" when nothing is left. Still fits the file
// system, shortened as sanitize_file_name shortens. A name that needs none of
// this comes back unchanged.
std::string windows_safe_name(std::string_view name);

}  // namespace kesto
