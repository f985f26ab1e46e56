// The checklist card of the Receive view: why the phone may not see this
// computer, one line per check, and the fix of each failed one to copy. The
// checks take seconds, so they run on a thread of their own while the window
// goes on drawing.
#pragma once

#include <future>
#include <optional>
#include <vector>

#include "app/events.h"
#include "doctor/doctor.h"

namespace kesto::ui {

class DoctorCard {
 public:
  // Shows the card and starts the checks, unless the card is shown already.
  void show(const UiHandle& ui);
  bool shown() const { return shown_; }
  // Draws the card at the cursor; its check lines scroll past `lines_max_height` points.
  void draw(const UiHandle& ui, float lines_max_height);

 private:
  void start(const UiHandle& ui);
  // Takes the checks' results once they are in.
  void collect();

  bool shown_ = false;
  std::optional<std::future<std::vector<doctor::CheckResult>>> running_;
  std::vector<doctor::CheckResult> results_;
};

}  // namespace kesto::ui
