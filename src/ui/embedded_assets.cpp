#include "ui/embedded_assets.h"

// The assembler copies each file into read-only data; the paths come from the
// build (KESTO_ASSET_*), which also recompiles this file when one changes.
// COFF names its read-only section differently and cannot go back to the
// previous section, so there the text section, where top-level code starts,
// is named again.
#ifdef _WIN32
#define KESTO_READ_ONLY_SECTION ".section .rdata,\"dr\"\n"
#define KESTO_PREVIOUS_SECTION ".text\n"
#else
#define KESTO_READ_ONLY_SECTION ".section .rodata\n"
#define KESTO_PREVIOUS_SECTION ".previous\n"
#endif
#define KESTO_EMBED(symbol, path)                  \
  __asm__(                                         \
      KESTO_READ_ONLY_SECTION                      \
      ".balign 16\n"                               \
      ".global " #symbol "_begin\n" #symbol        \
      "_begin:\n"                                  \
      ".incbin \"" path                            \
      "\"\n"                                       \
      ".global " #symbol "_end\n" #symbol          \
      "_end:\n"                                    \
      ".byte 0\n"                                  \
      KESTO_PREVIOUS_SECTION);                     \
  extern "C" const unsigned char symbol##_begin[]; \
  extern "C" const unsigned char symbol##_end[];

KESTO_EMBED(kesto_text_font, KESTO_ASSET_TEXT_FONT)
KESTO_EMBED(kesto_cjk_font, KESTO_ASSET_CJK_FONT)
KESTO_EMBED(kesto_devanagari_font, KESTO_ASSET_DEVANAGARI_FONT)
KESTO_EMBED(kesto_thai_font, KESTO_ASSET_THAI_FONT)
KESTO_EMBED(kesto_symbol_font, KESTO_ASSET_SYMBOL_FONT)
KESTO_EMBED(kesto_icon_png, KESTO_ASSET_ICON)

namespace kesto::ui {

std::span<const unsigned char> text_font_ttf() {
  return {kesto_text_font_begin, kesto_text_font_end};
}
std::span<const unsigned char> cjk_font_ttf() {
  return {kesto_cjk_font_begin, kesto_cjk_font_end};
}
std::span<const unsigned char> devanagari_font_ttf() {
  return {kesto_devanagari_font_begin, kesto_devanagari_font_end};
}
std::span<const unsigned char> thai_font_ttf() {
  return {kesto_thai_font_begin, kesto_thai_font_end};
}
std::span<const unsigned char> symbol_font_ttf() {
  return {kesto_symbol_font_begin, kesto_symbol_font_end};
}
std::span<const unsigned char> icon_png() {
  return {kesto_icon_png_begin, kesto_icon_png_end};
}

}  // namespace kesto::ui
