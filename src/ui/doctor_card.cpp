/*
 * Shows the results of a run of checks as a card, with a fix to copy under a failed check that has
 * one. Each run gets a detached thread that holds only a promise and its own copy of the UI
 * handle, none of the card's members. The card keeps the matching future, and each draw polls it
 * first and moves finished results into the list it draws from. The card's state is therefore
 * touched only by its callers and needs no lock.
 */
#include "ui/doctor_card.h"

#include <imgui.h>

#include <algorithm>
#include <chrono>
#include <exception>
#include <string>
#include <system_error>
#include <thread>

#include "ui/fonts.h"
#include "ui/layout.h"
#include "ui/receive_view_model.h"

namespace kesto::ui {

namespace {

constexpr float HEADING_SIZE = 11;
constexpr float TITLE_SIZE = 13;
constexpr float DETAIL_SIZE = 12;
constexpr float LINE_GAP = 6;
constexpr float FIX_INDENT = 22;

// The checks as one failed line, when they could not run at all.
std::vector<doctor::CheckResult> not_run(const std::string& why) {
  // The empty fix keeps this line without a copy field, both when measured and when drawn.
  return {{"The checks", false, why, ""}};
}

float button_width(const char* label) {
  return ImGui::CalcTextSize(label).x + 2 * ImGui::GetStyle().FramePadding.x;
}

// A failed check's fix: a read-only field to select from, and "Copy".
void fix_field(const doctor::CheckResult& check, std::size_t index) {
  // Every fix row uses the same two labels, so the index keeps their ImGui IDs apart.
  ImGui::PushID(static_cast<int>(index));
  ImGui::SetCursorPosX(ImGui::GetCursorPosX() + pt(FIX_INDENT));
  const char* COPY = "Copy";
  const float width = ImGui::GetContentRegionAvail().x - button_width(COPY) - ImGui::GetStyle().ItemSpacing.x;
  want_glyphs(check.fix, DEFAULT_FONT_SIZE);
  // The field edits a copy; read-only, it never changes it.
  std::string shown = check.fix;
  ImGui::SetNextItemWidth(width);
  // The size counts the terminating null, which std::string keeps right after its last character.
  ImGui::InputText("##fix", shown.data(), shown.size() + 1, ImGuiInputTextFlags_ReadOnly);
  ImGui::SameLine();
  if (ImGui::Button(COPY)) ImGui::SetClipboardText(check.fix.c_str());
  ImGui::PopID();
}

// Must stay in step with what check_line, fix_field and the gap after them take up: draw sums
// these heights to size the scroll area.
float check_height(const doctor::CheckResult& check) {
  const float spacing = ImGui::GetStyle().ItemSpacing.y;
  float height = std::max(line_height(TITLE_SIZE), line_height(DETAIL_SIZE)) + pt(LINE_GAP);
  if (!check.passed && !check.fix.empty()) height += ImGui::GetFrameHeight() + spacing;
  return height;
}

void check_line(const doctor::CheckResult& check) {
  const Label mark = check_mark(check.passed);
  Row row(std::max(line_height(TITLE_SIZE), line_height(DETAIL_SIZE)));
  row.next(line_height(mark.size));
  text(mark);
  row.next(line_height(TITLE_SIZE));
  text(check.title, TITLE_SIZE, COLOR_TEXT);
  row.next(line_height(DETAIL_SIZE));
  // The detail gives way at its end; the whole shows on hover.
  const float room =
      ImGui::GetWindowPos().x + ImGui::GetWindowContentRegionMax().x - ImGui::GetCursorScreenPos().x;
  shortened_text(fit_end(check.detail, room, width_at(DETAIL_SIZE)), check.detail, DETAIL_SIZE, COLOR_MUTED);
}

}  // namespace

void DoctorCard::show(const UiHandle& ui) {
  if (shown_) return;
  shown_ = true;
  start(ui);
}

void DoctorCard::start(const UiHandle& ui) {
  results_.clear();
  std::promise<std::vector<doctor::CheckResult>> promise;
  // Taken before the promise moves into the thread. Replacing the future of an unfinished run does
  // not block, and that run's results are dropped.
  running_ = promise.get_future();
  try {
    std::thread([promise = std::move(promise), ui]() mutable {
      std::vector<doctor::CheckResult> results;
      // Nothing thrown may leave the thread.
      try {
        results = doctor::run_doctor();
      } catch (const std::exception& error) {
        results = not_run(std::string("they stopped: ") + error.what());
      } catch (...) {
        results = not_run("they stopped");
      }
      // Set before the repaint request, so the frame it causes finds the future ready.
      promise.set_value(std::move(results));
      ui.request_repaint();
    }).detach();
  } catch (const std::system_error& error) {
    // The promise is lost with the failed thread, so collect() would get a broken_promise
    // exception from this future.
    running_.reset();
    results_ = not_run(std::string("no thread for them: ") + error.what());
  }
}

void DoctorCard::collect() {
  // A zero wait only polls, so drawing never blocks.
  if (running_ && running_->wait_for(std::chrono::seconds(0)) == std::future_status::ready) {
    results_ = running_->get();
    running_.reset();
  }
}

void DoctorCard::draw(const UiHandle& ui, float lines_max_height) {
  collect();
  ImGui::PushID("##doctor");
  {
    Frame card(card_frame());
    {
      const char* HIDE = "Hide";
      Row row(ImGui::GetFrameHeight());
      row.next(line_height(HEADING_SIZE));
      text("WHY CAN\u2019T MY PHONE SEE THIS COMPUTER?", HEADING_SIZE, COLOR_MUTED);
      row.at(content_right() - button_width(HIDE), ImGui::GetFrameHeight());
      // The rest of the card is still drawn this frame, and a run in progress goes on.
      if (ImGui::Button(HIDE)) shown_ = false;
    }
    gap(6);
    if (running_) {
      text("Checking\u2026", TITLE_SIZE, COLOR_MUTED);
    } else {
      if (results_.empty()) text("No checks ran.", TITLE_SIZE, COLOR_MUTED);
      float content = 0;
      for (const auto& check : results_) content += check_height(check);
      // With a limit of 200 pixels, 120 of content gives a height of 120, while 300 gives 200 and
      // scrolls.
      const float height = std::min(content, pt(lines_max_height));
      if (!results_.empty()) {
        ImGui::BeginChild("##checks", ImVec2(available_width(), height));
        for (std::size_t i = 0; i < results_.size(); ++i) {
          check_line(results_[i]);
          if (!results_[i].passed && !results_[i].fix.empty()) fix_field(results_[i], i);
          gap(LINE_GAP);
        }
        ImGui::EndChild();
      }
      gap(6);
      // Comes after the loop because start() clears the results the loop reads.
      if (ImGui::Button("Check again")) start(ui);
    }
  }
  ImGui::PopID();
}

}  // namespace kesto::ui
