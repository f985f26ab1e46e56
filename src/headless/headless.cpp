#include "headless/headless.h"

#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <thread>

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

void print_line(const std::string& line) {
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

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
  ReceiverApp app = create_app(UiHandle([wakeup] { wakeup->signal([&] { wakeup->events_waiting = true; }); }),
                               std::move(start));
  std::thread([wakeup] {
    platform::wait_for_termination();
    wakeup->signal([&] { wakeup->stop_requested = true; });
  }).detach();

  auto print = [&](const auto& event) {
    print_line(options.json ? event_json_line(event) : event_text_line(event));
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
    if (bind_failure) {
      std::fprintf(stderr, "Error: cannot bind port %u: %s\n", unsigned{LISTEN_PORT}, bind_failure->c_str());
      return 1;
    }
    if (stop) return 0;
  }
}

}  // namespace kesto
