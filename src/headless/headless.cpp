#include "headless/headless.h"

#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

#include "app/receiver_app.h"
#include "app/update.h"
#include "headless/event_printer.h"
#include "platform/signals.h"

namespace kesto {

namespace {

// What wakes the printing loop: new events, a stop request or a failed bind.
struct Wakeup {
  std::mutex lock;
  std::condition_variable changed;
  bool events_waiting = false;
  bool stop_requested = false;
  std::optional<std::string> bind_failure;

  template <class Change>
  void signal(Change&& change) {
    {
      std::lock_guard guard(lock);
      change();
    }
    changed.notify_one();
  }
};

// Lines of one drained batch go out in one write, before the printer waits again.
class LineBatch {
 public:
  void add(const std::string& line) {
    text_ += line;
    text_ += '\n';
  }
  void flush() {
    std::fwrite(text_.data(), 1, text_.size(), stdout);
    std::fflush(stdout);
    text_.clear();
  }

 private:
  std::string text_;
};

}  // namespace

int run_headless(const HeadlessOptions& options) {
  platform::prepare_termination_wait();
  auto wakeup = std::make_shared<Wakeup>();

  StartOptions start;
  start.device_name = options.device_name;
  start.dest = options.dest;
  start.on_bind_failure = [wakeup](const std::string& reason) {
    wakeup->signal([&] { wakeup->bind_failure = reason; });
  };
  // Wake the printer only for the first event of a batch; it drains all that came meanwhile.
  auto request_repaint = [wakeup] {
    std::unique_lock guard(wakeup->lock);
    if (std::exchange(wakeup->events_waiting, true)) return;
    guard.unlock();
    wakeup->changed.notify_one();
  };
  ReceiverApp app = create_app(UiHandle(request_repaint), std::move(start));
  std::thread([wakeup] {
    platform::wait_for_termination();
    wakeup->signal([&] { wakeup->stop_requested = true; });
  }).detach();

  LineBatch lines;
  auto print = [&](const auto& event) {
    lines.add(options.json ? event_json_line(event) : event_text_line(event));
  };
  for (;;) {
    std::unique_lock guard(wakeup->lock);
    wakeup->changed.wait(
        guard, [&] { return wakeup->events_waiting || wakeup->stop_requested || wakeup->bind_failure; });
    wakeup->events_waiting = false;
    const bool stop = wakeup->stop_requested;
    const auto bind_failure = wakeup->bind_failure;
    guard.unlock();

    apply_pending_events(app, print);
    lines.flush();
    if (bind_failure) {
      std::fprintf(stderr, "Error: cannot bind port %u: %s\n", unsigned{LISTEN_PORT}, bind_failure->c_str());
      return 1;
    }
    if (stop) return 0;
  }
}

}  // namespace kesto
