// Measures the window on the display in $DISPLAY: the time from start to the
// first drawn frame, the CPU cost of one frame with 10,000 transfer rows, and
// the CPU used over 10 s by an idle window that shows a finished session.
#include <GLFW/glfw3.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <string>
#include <thread>

#include "app/receiver_app.h"
#include "ui/window.h"

namespace {

using Clock = std::chrono::steady_clock;

double seconds_of(clockid_t clock) {
  timespec now{};
  clock_gettime(clock, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// User and system time of every thread of the process, the renderer's included.
double process_cpu_seconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  auto to_seconds = [](timeval t) {
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
  };
  return to_seconds(usage.ru_utime) + to_seconds(usage.ru_stime);
}

// A whole session through the event channel, as the receive session sends it.
// Names are "{stem}{i}.jpg"; a stored file's saved name differs from it when `renamed`.
void send_session(kesto::ReceiverApp& app, int files, bool some_in_flight, const std::string& stem = "file-",
                  bool renamed = false) {
  using namespace kesto::server_event;
  app.server_tx.send(SessionStarted{"Bench iPhone", "LAN", static_cast<std::uint64_t>(files), 1'000'000'000});
  static const char* const KINDS[] = {"photo", "video", "music", "document", "screenshot", "other"};
  for (int i = 0; i < files; ++i) {
    const std::string name = stem + std::to_string(i) + ".jpg";
    app.server_tx.send(FileStarted{name, KINDS[i % 6], 1'000'000 + static_cast<std::uint64_t>(i)});
    app.server_tx.send(FileProgress{name, 500'000, 1'000'000 + static_cast<std::uint64_t>(i), 2.5e6});
    // Every tenth file stays in flight, with its progress bar.
    if (some_in_flight && i % 10 == 0) continue;
    const bool ok = i % 7 != 0;
    app.server_tx.send(FileFinished{name, std::string(64, 'a'),
                                    ok ? (renamed ? stem + std::to_string(i) + " (1).jpg" : name) : "",
                                    ok ? "" : "hash mismatch", ok});
  }
  app.server_tx.send(Summary{{"file-7.jpg", "file-14.jpg"}, static_cast<std::uint64_t>(files - 2), 2});
  for (int i = 0; i < 400; ++i) app.server_tx.send(Log{"Received file-" + std::to_string(i) + ".jpg"});
  app.server_tx.send(SessionEnded{});
}

// CPU per frame, averaged over 200 frames, each finished on the renderer.
void report_frame_cost(kesto::ui::Window& window, kesto::ReceiverApp& app, const char* what) {
  constexpr int FRAMES = 200;
  window.draw_frame(app);
  glFinish();
  const double thread_before = seconds_of(CLOCK_THREAD_CPUTIME_ID);
  const double process_before = process_cpu_seconds();
  const auto wall_before = Clock::now();
  for (int i = 0; i < FRAMES; ++i) {
    window.draw_frame(app);
    glFinish();
  }
  const double thread_ms = (seconds_of(CLOCK_THREAD_CPUTIME_ID) - thread_before) * 1000 / FRAMES;
  const double process_ms = (process_cpu_seconds() - process_before) * 1000 / FRAMES;
  const double wall_ms =
      std::chrono::duration<double, std::milli>(Clock::now() - wall_before).count() / FRAMES;
  std::printf(
      "frame with %s: %.2f ms CPU on the window thread, %.2f ms CPU in all threads "
      "(software OpenGL included), %.2f ms wall\n",
      what, thread_ms, process_ms, wall_ms);
}

}  // namespace

int main() {
  const auto start = Clock::now();
  auto window = kesto::ui::Window::open();
  if (!window) {
    std::fprintf(stderr, "Error: %s\n", window.error().c_str());
    return 1;
  }
  const auto opened = Clock::now();
  kesto::ReceiverApp app = kesto::create_app((*window)->ui_handle());
  const auto created = Clock::now();
  (*window)->draw_frame(app);
  glFinish();
  const auto drawn = Clock::now();
  auto ms = [](auto from, auto to) { return std::chrono::duration<double, std::milli>(to - from).count(); };
  std::printf(
      "start to first frame: %.1f ms (window, context and fonts %.1f ms, create_app %.1f ms, "
      "first frame %.1f ms)\n",
      ms(start, drawn), ms(start, opened), ms(opened, created), ms(created, drawn));

  // Idle: the real loop with a finished session of 12 files on screen, woken
  // once, after 10 s, by a timer; what came before is drawn first.
  send_session(app, 12, false);
  glfwPollEvents();
  (*window)->draw_frame(app);
  (*window)->draw_frame(app);
  static constexpr double IDLE_SECONDS = 10;
  const double idle_before = process_cpu_seconds();
  const auto idle_start = Clock::now();
  std::thread([handle = (*window)->ui_handle()] {
    std::this_thread::sleep_for(std::chrono::duration<double>(IDLE_SECONDS));
    handle.request_repaint();
  }).detach();
  int wakeups = 0;
  while (Clock::now() - idle_start < std::chrono::duration<double>(IDLE_SECONDS)) {
    (*window)->wait();
    ++wakeups;
    (*window)->draw_frame(app);
    (*window)->draw_frame(app);
  }
  const double idle_wall = std::chrono::duration<double>(Clock::now() - idle_start).count();
  const double idle_cpu = process_cpu_seconds() - idle_before;
  std::printf("idle over %.1f s: %.3f s CPU (%.2f %% of one core), %d wake-ups\n", idle_wall, idle_cpu,
              100 * idle_cpu / idle_wall, wakeups);

  // The same session with 12 rows, then with 10,000 (every tenth one in flight).
  report_frame_cost(**window, app, "12 rows");
  send_session(app, 10'000, true);
  (*window)->draw_frame(app);  // applies the events
  report_frame_cost(**window, app, "10000 rows");
  // Names too long for their rows, in several scripts, each shortened to fit
  // beside a long saved-as note; the first frame bakes their glyphs.
  std::string long_stem;
  for (int i = 0; i < 8; ++i)
    long_stem += "IMG \u5199\u771F \u0635\u0648\u0631\u0629 \u0E20\u0E32\u0E1E photo-";
  send_session(app, 10'000, true, long_stem, true);
  (*window)->draw_frame(app);
  (*window)->draw_frame(app);
  report_frame_cost(**window, app, "10000 rows of long names in several scripts");
  return 0;
}
