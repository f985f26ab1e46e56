// Small layout helpers over the toolkit: text at a size and colour, exact
// vertical gaps, rows whose items are centred on one line, and card frames.
#pragma once

#include <imgui.h>

#include <string_view>

#include "ui/palette.h"
#include "ui/receive_view_model.h"
#include "ui/text_fit.h"
#include "ui/theme.h"

namespace kesto::ui {

// Size in pixels of a text drawn at `size` points.
ImVec2 text_size(std::string_view text, float size);
// Measures texts drawn at `size` points, for fitting them to a width.
TextWidth width_at(float size);
// Draws a text at the cursor.
void text(std::string_view text, float size, Rgb color);
inline void text(const Label& label) {
  text(label.text, label.size, label.color);
}
// Draws `shown`, a shortened form of `full`; hovering it shows `full` whole.
void shortened_text(std::string_view shown, std::string_view full, float size, Rgb color);
// As shortened_text, and clickable: under the pointer the text turns
// COLOR_ACCENT, is underlined and the pointer becomes a hand. True when clicked.
bool link_text(std::string_view shown, std::string_view full, float size, Rgb color);
// A tooltip holding a text, wrapped at a readable width.
void tooltip(std::string_view text);

// Moves the next item `points` below the bottom of the previous one.
void gap(float points);

// The right edge, in screen pixels, that full-width items end at: the card's
// inner edge inside a card, else the window's content edge.
float content_right();
float available_width();

// Lays out items left to right on one line whose height is given; each item
// is centred vertically. Leaves the cursor under the line when it goes away.
class Row {
 public:
  explicit Row(float height);
  Row(const Row&) = delete;
  Row& operator=(const Row&) = delete;
  ~Row();

  // Places the cursor for an item of this height, after the previous item.
  void next(float item_height);
  // Places the cursor at an absolute x (screen pixels) for an item of this height.
  void at(float x, float item_height);
  float height() const { return height_; }

 private:
  ImVec2 start_;
  float height_;
  bool placed_ = false;
};

// A frame drawn behind its contents once their height is known: fill and
// rounding from the style, inner margins, the full available width.
class Frame {
 public:
  Frame(Rgb fill, float rounding, ImVec2 margin);
  explicit Frame(const CardStyle& style) : Frame(style.fill, style.rounding, style.margin) {}
  Frame(const Frame&) = delete;
  Frame& operator=(const Frame&) = delete;
  ~Frame();

 private:
  ImDrawListSplitter splitter_;
  ImVec2 start_;
  float width_;
  Rgb fill_;
  float rounding_;
  ImVec2 margin_;
};

}  // namespace kesto::ui
