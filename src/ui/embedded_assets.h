// Files compiled into the program so that it runs where the font packages are
// not installed: the text font, the fallback fonts for the scripts it lacks,
// the symbol font and the window icon.
#pragma once

#include <span>

namespace kesto::ui {

std::span<const unsigned char> text_font_ttf();
// Chinese, Japanese and Korean.
std::span<const unsigned char> cjk_font_ttf();
std::span<const unsigned char> devanagari_font_ttf();
std::span<const unsigned char> thai_font_ttf();
std::span<const unsigned char> symbol_font_ttf();
std::span<const unsigned char> icon_png();

}  // namespace kesto::ui
