// Measures the window's fonts without a window: the atlas built at start, a
// rebuild after names in Chinese, Japanese and Korean arrive, and the cost of
// looking for missing glyphs in every text of a frame.
#include <imgui.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "ui/fonts.h"

namespace {

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Twenty names of about ten ideographs, syllables or kana each.
const std::vector<std::string> NAMES = {
    "会议记录二零二六年十二月.txt",   "東京の写真アルバム整理.jpg",   "서울여행사진모음집입니다.png",
    "中文文件名测试一下看看.pdf",     "繁體中文檔案名稱測試版本.doc", "ひらがなとカタカナの名前.txt",
    "한국어파일이름테스트입니다.zip", "北京上海广州深圳杭州南京.mp4", "日本語のファイル名前です.mov",
    "春夏秋冬风花雪月山水画.png",     "龍鳳呈祥萬事如意恭喜發財.jpg", "株式会社開発部資料最新版.xlsx",
    "대한민국만세부산대구광주.hwp",   "数据分析报告第三季度汇总.csv", "漢字仮名交じり文の表示確認.md",
    "电子邮件附件下载目录备份.eml",   "経理部門月次決算報告書類.pdf", "학교숙제제출마감일정표.docx",
    "家庭照片旅行纪念相册合集.zip",   "新しいフォルダの中身一覧.txt"};

constexpr float TEXT_SIZES[] = {11, 11.5f, 12, 12.5f, 13, 13.5f, 14, 16};

void report_atlas(const char* what, double build_ms) {
  const ImFontAtlas& atlas = *ImGui::GetIO().Fonts;
  std::size_t glyphs = 0, lookup_bytes = 0;
  for (const ImFont* f : atlas.Fonts) {
    glyphs += static_cast<std::size_t>(f->Glyphs.Size);
    lookup_bytes +=
        static_cast<std::size_t>(f->IndexLookup.size_in_bytes() + f->IndexAdvanceX.size_in_bytes());
  }
  std::printf("%s: %.1f ms, texture %d x %d (%.1f MB as RGBA), %zu glyphs, lookup tables %.1f MB\n", what,
              build_ms, atlas.TexWidth, atlas.TexHeight, atlas.TexWidth * atlas.TexHeight * 4 / 1e6, glyphs,
              static_cast<double>(lookup_bytes) / 1e6);
}

// CPU of want_glyphs over the texts of one frame, averaged over many frames.
void report_want_cost(const char* what, const std::vector<std::string>& log,
                      const std::vector<std::string>& rows) {
  constexpr int FRAMES = 2000;
  const auto start = Clock::now();
  for (int frame = 0; frame < FRAMES; ++frame) {
    for (const std::string& line : log) kesto::ui::want_glyphs(line, 11);
    for (const std::string& name : rows) kesto::ui::want_glyphs(name, 13.5f);
  }
  std::printf("want_glyphs per frame, %s: %.1f us\n", what, ms_since(start) * 1000 / FRAMES);
}

}  // namespace

int main() {
  ImGui::CreateContext();
  for (float scale : {1.f, 2.f}) {
    const auto start = Clock::now();
    kesto::ui::load_fonts(ImGui::GetIO(), scale);
    const std::string what = "atlas at start, scale " + std::to_string(static_cast<int>(scale));
    report_atlas(what.c_str(), ms_since(start));
  }

  kesto::ui::load_fonts(ImGui::GetIO(), 1);
  // The names at the rows' size and in the log's lines.
  for (const std::string& name : NAMES) {
    kesto::ui::want_glyphs(name, 13.5f);
    kesto::ui::want_glyphs("Received " + name, 11);
  }
  auto start = Clock::now();
  kesto::ui::rebuild_fonts_if_needed();
  report_atlas("rebuild after 20 CJK names at the row and log sizes", ms_since(start));

  // What baking them at every text size would cost.
  for (float size : TEXT_SIZES) {
    for (const std::string& name : NAMES) kesto::ui::want_glyphs(name, size);
  }
  start = Clock::now();
  kesto::ui::rebuild_fonts_if_needed();
  report_atlas("rebuild with the same names at all 8 text sizes", ms_since(start));

  // The frame of a session of 10,000 rows with the log full: 400 lines, about
  // 20 visible rows.
  std::vector<std::string> ascii_log, cjk_log, rows;
  for (int i = 0; i < 400; ++i) {
    ascii_log.push_back("Received file-" + std::to_string(i) + ".jpg: 1.0 MB in 0.4 s (2.5 MB/s)");
    cjk_log.push_back("Received " + NAMES[static_cast<std::size_t>(i) % NAMES.size()] +
                      ": 1.0 MB in 0.4 s (2.5 MB/s)");
  }
  for (std::size_t i = 0; i < 20; ++i) rows.push_back(NAMES[i]);
  report_want_cost("400 ASCII log lines and 20 CJK rows, all baked", ascii_log, rows);
  report_want_cost("400 CJK log lines and 20 CJK rows, all baked", cjk_log, rows);
  std::vector<std::string> unknown_log(400, "Received \U0010FFFD\U0010FFFD\U0010FFFD.txt: 1.0 MB");
  kesto::ui::want_glyphs(unknown_log.front(), 11);
  report_want_cost("400 log lines of characters no font has", unknown_log, rows);
  ImGui::DestroyContext();
  return 0;
}
