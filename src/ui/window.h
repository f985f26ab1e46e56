// The native window: GLFW with an OpenGL 3 context, Dear ImGui on top, and
// the frame loop that sleeps until input or a worker event arrives.
#pragma once

#include <memory>

#include "app/events.h"
#include "app/receiver_app.h"
#include "common/result.h"

struct GLFWwindow;

namespace kesto::ui {

class Window {
 public:
  // Opens the window with its fonts and theme; fails with a one-line reason
  // when there is no display or no OpenGL 3 context.
  [[nodiscard]] static Result<std::unique_ptr<Window>> open();
  Window(const Window&) = delete;
  Window& operator=(const Window&) = delete;
  ~Window();

  // Asks the window for a new frame; safe from any thread, also after the
  // window is gone.
  UiHandle ui_handle() const;

  bool close_requested() const;
  // Takes the window off the screen, as closing it does, while the program
  // still has work to end.
  void hide() const;
  // Sleeps until there is input or a repaint request.
  void wait() const;
  // Applies the waiting worker events, then draws and shows one frame.
  void draw_frame(ReceiverApp& app);

 private:
  struct Repaint;
  Window(GLFWwindow* window, std::shared_ptr<Repaint> repaint);
  GLFWwindow* window_;
  std::shared_ptr<Repaint> repaint_;
};

// The program's window mode: opens the window, starts the receiver and runs
// until the window is closed. The process's exit status.
int run_window();

}  // namespace kesto::ui
