// The top bar's row: the logo, the product title and the two mode tabs.
#pragma once

#include "app/receiver_app.h"

namespace kesto::ui {

// Height of the top bar in points: its row and its margins.
inline constexpr float TOP_BAR_MARGIN_X = 20;
inline constexpr float TOP_BAR_MARGIN_Y = 14;
inline constexpr float TOP_BAR_ROW_HEIGHT = 26;

// Draws the row inside the top bar; a click on a tab changes `mode`.
void header_bar(Mode& mode);

}  // namespace kesto::ui
