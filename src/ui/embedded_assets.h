// Files compiled into the program so that it runs where the font packages are
// not installed: the text font, the symbol font and the window icon.
#pragma once

#include <span>

namespace kesto::ui {

std::span<const unsigned char> text_font_ttf();
std::span<const unsigned char> symbol_font_ttf();
std::span<const unsigned char> icon_png();

}  // namespace kesto::ui
