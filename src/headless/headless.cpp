#include "headless/headless.h"

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

#include "app/receiver_app.h"
#include "headless/event_printer.h"
#include "platform/host.h"
#include "platform/signals.h"
#include "platform/standard_output.h"
#include "platform/terminal.h"
#include "relay/secret_text.h"

namespace kesto {

namespace {

// Output may be read slowly or not at all, so what waits for it is bounded. Events waiting to be
// printed beyond EVENT_LIMIT hold back the session that sends the next one (and through TCP its
// peer); the multicast DNS responder's lines, which must never wait, may use the headroom above it
// and are dropped beyond that. Lines waiting for the writer beyond LINE_LIMIT hold back the printer.
constexpr ChannelLimit EVENT_LIMIT{.limit = 2 << 20, .headroom = 256 << 10};
constexpr std::size_t LINE_LIMIT = 1 << 20;
// After a stop request, how long the lines already printed may take to go out.
constexpr auto FINAL_WRITE_TIME = std::chrono::milliseconds(500);

// What the printer (the main thread), the writer thread, the signal waiter and the listener share.
// The writer alone blocks on standard output, so a stop request is always heard.
class Output {
 public:
  struct Work {
    bool stop = false;
    std::optional<std::string> bind_failure;
  };

  // Events were sent. The printer is woken only for the first of a batch; it drains all that came meanwhile.
  void note_events() {
    std::unique_lock guard(lock_);
    if (std::exchange(events_waiting_, true)) return;
    guard.unlock();
    printer_wakeup_.notify_one();
  }

  void request_stop() {
    {
      std::lock_guard guard(lock_);
      stop_requested_ = true;
    }
    printer_wakeup_.notify_one();
  }

  void report_bind_failure(const std::string& reason) {
    {
      std::lock_guard guard(lock_);
      bind_failure_ = reason;
    }
    printer_wakeup_.notify_one();
  }

  // Waits until events were sent, a stop was requested or binding failed.
  Work wait_for_work() {
    std::unique_lock guard(lock_);
    printer_wakeup_.wait(guard, [&] { return events_waiting_ || stop_requested_ || bind_failure_; });
    events_waiting_ = false;
    return Work{stop_requested_, bind_failure_};
  }

  // Queues one line for the writer, waiting while LINE_LIMIT bytes wait unless a stop was requested.
  // False when it was not queued: the process is stopping and there is no room.
  bool queue_line(std::string line) {
    line += '\n';
    std::unique_lock guard(lock_);
    auto room = [&] { return unwritten_ == 0 || unwritten_ + line.size() <= LINE_LIMIT; };
    printer_wakeup_.wait(guard, [&] { return room() || stop_requested_; });
    if (!room()) return false;
    // The writer waits only for an empty queue; it takes every line queued meanwhile at once.
    const bool writer_may_wait = lines_.empty();
    unwritten_ += line.size();
    lines_.push_back(std::move(line));
    guard.unlock();
    if (writer_may_wait) writer_wakeup_.notify_one();
    return true;
  }

  // Waits until every queued line is written, or until the deadline.
  void wait_written(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock guard(lock_);
    printer_wakeup_.wait_until(guard, deadline, [&] { return unwritten_ == 0; });
  }

  // The writer thread's body: every line queued meanwhile goes out in one write.
  void write_lines() {
    for (;;) {
      std::string batch;
      {
        std::unique_lock guard(lock_);
        writer_wakeup_.wait(guard, [&] { return !lines_.empty(); });
        batch.reserve(unwritten_);
        for (const auto& line : lines_) batch += line;
        lines_.clear();
      }
      // A reader that went away loses the lines; receiving goes on.
      (void)platform::write_standard_output(batch);
      {
        std::lock_guard guard(lock_);
        unwritten_ -= batch.size();
      }
      printer_wakeup_.notify_one();
    }
  }

 private:
  std::mutex lock_;
  std::condition_variable printer_wakeup_;
  std::condition_variable writer_wakeup_;
  std::deque<std::string> lines_;
  std::size_t unwritten_ = 0;  // bytes queued or being written
  bool events_waiting_ = false;
  bool stop_requested_ = false;
  std::optional<std::string> bind_failure_;
};

// Prints every waiting event in the order sent; false when a line found no room after a stop request.
bool print_waiting_events(ReceiverApp& app, Output& output, bool json) {
  auto print = [&](const auto& event) {
    return output.queue_line(json ? event_json_line(event) : event_text_line(event));
  };
  while (auto event = take_next_event(app.server_rx, app.relay_rx)) {
    if (!std::visit(print, *event)) return false;
  }
  return true;
}

// No more events are taken; the sessions still running end, deleting their temporary files; what was
// sent already is printed as far as there is room, and written as far as the reader takes it in
// FINAL_WRITE_TIME.
void finish_output(ReceiverApp& app, Output& output, bool json) {
  app.server_rx.close();  // senders waiting for room go on without their events
  end_sessions(app);
  print_waiting_events(app, output, json);
  output.wait_written(std::chrono::steady_clock::now() + FINAL_WRITE_TIME);
}

// What a --tolvar run signs in with: the form's three fields as the window would hold them.
struct TolvarForm {
  std::string server;
  std::string email;
  std::string password;
};

int tolvar_usage_error(const char* message) {
  std::fprintf(stderr, "Error: %s\n", message);
  return 2;
}

// The password from the environment, else from a prompt on the terminal.
std::optional<std::string> tolvar_password() {
  if (auto given = platform::environment_variable(PASSWORD_VARIABLE)) return given;
  return platform::read_secret_line("Tolvar password: ");
}

Result<TolvarForm> fill_tolvar_form(const TolvarStart& start) {
  const Persisted stored = load_settings();
  TolvarForm form{start.server.value_or(stored.tol_url.empty() ? DEFAULT_SERVICE_URL : stored.tol_url),
                  start.email.value_or(stored.tol_email), ""};
  if (form.server.empty()) return failure("--tolvar needs a server: --server URL");
  if (form.email.empty()) return failure("--tolvar needs an e-mail address: --email ADDRESS");
  auto password = tolvar_password();
  if (!password || password->empty()) {
    if (password) wipe(*password);
    return failure(std::string("--tolvar needs a password: set ") + PASSWORD_VARIABLE +
                   " or run it on a terminal");
  }
  form.password = std::move(*password);
  return form;
}

// Starts the attempt exactly as the window's button does; the password is wiped once the worker has its copy.
void start_tolvar_attempt(ReceiverApp& app, TolvarForm& form, bool create_account) {
  app.tol_url = form.server;
  app.tol_email = form.email;
  app.password = std::move(form.password);
  start_relay(app, create_account);
  wipe(app.password);
}

}  // namespace

int run_headless(const HeadlessOptions& options) {
  // Asked for before anything else runs, so that the prompt does not mix with the events.
  std::optional<TolvarForm> tolvar_form;
  if (options.tolvar) {
    auto form = fill_tolvar_form(*options.tolvar);
    if (!form) return tolvar_usage_error(form.error().c_str());
    tolvar_form = std::move(*form);
  }
  platform::prepare_termination_wait();
  auto output = std::make_shared<Output>();
  std::thread([output] { output->write_lines(); }).detach();

  StartOptions start;
  start.device_name = options.device_name;
  start.dest = options.dest;
  start.on_bind_failure = [output](const std::string& reason) { output->report_bind_failure(reason); };
  start.server_event_limit = EVENT_LIMIT;
  // The events are printed, not applied: nothing here shows the application state.
  ReceiverApp app = create_app(UiHandle([output] { output->note_events(); }), std::move(start));
  if (tolvar_form) {
    start_tolvar_attempt(app, *tolvar_form, options.tolvar->create_account);
    wipe(tolvar_form->password);
  }
  std::thread([output] {
    platform::wait_for_termination();
    output->request_stop();
  }).detach();

  for (;;) {
    const Output::Work work = output->wait_for_work();
    if (!work.stop) print_waiting_events(app, *output, options.json);
    if (work.bind_failure) {
      finish_output(app, *output, options.json);
      std::fprintf(stderr, "Error: cannot bind port %u: %s\n", unsigned{LISTEN_PORT},
                   work.bind_failure->c_str());
      return 1;
    }
    if (work.stop) {
      finish_output(app, *output, options.json);
      return 0;
    }
  }
}

}  // namespace kesto
