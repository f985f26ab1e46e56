#include "ui/window.h"

#include <GLFW/glfw3.h>
#include <backends/imgui_impl_glfw.h>
#include <backends/imgui_impl_opengl3.h>
#include <imgui.h>
#include <stb_image.h>

#include <cstdio>
#include <mutex>
#include <string>
#include <type_traits>
#include <variant>

#include "app/update.h"
#include "platform/desktop.h"
#include "relay/secret_text.h"
#include "ui/embedded_assets.h"
#include "ui/fonts.h"
#include "ui/internet_view.h"
#include "ui/receive_view.h"
#include "ui/session_notification.h"
#include "ui/theme.h"
#include "ui/top_bar.h"

namespace kesto::ui {

namespace {

constexpr int WIDTH = 1000;
constexpr int HEIGHT = 720;
constexpr int MIN_WIDTH = 760;
constexpr int MIN_HEIGHT = 560;
constexpr float CENTRAL_MARGIN_X = 20;
constexpr float CENTRAL_MARGIN_Y = 16;

// GLFW reports failures through a callback; the last one explains a failed open.
// Any thread may report one: workers post repaint requests through GLFW.
std::mutex g_glfw_error_lock;
std::string g_last_glfw_error;  // guarded by g_glfw_error_lock

void remember_glfw_error(int, const char* description) {
  const std::lock_guard guard(g_glfw_error_lock);
  g_last_glfw_error = description ? description : "";
}

std::string glfw_failure(const char* what) {
  const std::lock_guard guard(g_glfw_error_lock);
  return g_last_glfw_error.empty() ? std::string(what) : std::string(what) + ": " + g_last_glfw_error;
}

// The compiled-in PNG as the window's icon; a failed decode leaves the default.
void set_icon(GLFWwindow* window) {
  const auto png = icon_png();
  int width = 0, height = 0, channels = 0;
  stbi_uc* pixels = stbi_load_from_memory(png.data(), static_cast<int>(png.size()), &width, &height,
                                          &channels, STBI_rgb_alpha);
  if (pixels == nullptr) return;
  const GLFWimage image{width, height, pixels};
  glfwSetWindowIcon(window, 1, &image);
  stbi_image_free(pixels);
}

// A full-size toolkit window without decoration at a fixed place, with its
// own fill and inner margins.
bool begin_panel(const char* name, ImVec2 position, ImVec2 size, Rgb fill, ImVec2 margin, bool scroll) {
  ImGui::SetNextWindowPos(position);
  ImGui::SetNextWindowSize(size);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(pt(margin.x), pt(margin.y)));
  ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 0);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowRounding, 0);
  ImGui::PushStyleColor(ImGuiCol_WindowBg, to_vec4(fill));
  ImGuiWindowFlags flags = ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove |
                           ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_NoBringToFrontOnFocus;
  if (!scroll) flags |= ImGuiWindowFlags_NoScrollWithMouse;
  const bool open = ImGui::Begin(name, nullptr, flags);
  ImGui::PopStyleColor();
  ImGui::PopStyleVar(3);
  return open;
}

void draw_window(ReceiverApp& app) {
  const ImVec2 display = ImGui::GetIO().DisplaySize;
  const float bar_height = pt(2 * TOP_BAR_MARGIN_Y + TOP_BAR_ROW_HEIGHT);
  if (begin_panel("##top_bar", ImVec2(0, 0), ImVec2(display.x, bar_height), COLOR_HEADER,
                  ImVec2(TOP_BAR_MARGIN_X, TOP_BAR_MARGIN_Y), false)) {
    header_bar(app.mode);
  }
  ImGui::End();
  if (begin_panel("##central", ImVec2(0, bar_height), ImVec2(display.x, display.y - bar_height), COLOR_PANEL,
                  ImVec2(CENTRAL_MARGIN_X, CENTRAL_MARGIN_Y), false)) {
    if (app.mode == Mode::Receive)
      receive_view(app);
    else
      internet_view(app);
  }
  ImGui::End();
}

}  // namespace

// Repaint requests from worker threads; they stop once the window is gone.
struct Window::Repaint {
  std::mutex lock;
  bool window_alive = true;
};

Result<std::unique_ptr<Window>> Window::open() {
  glfwSetErrorCallback(remember_glfw_error);
  if (!glfwInit()) return std::unexpected(glfw_failure("cannot open a window"));
  glfwWindowHint(GLFW_CONTEXT_VERSION_MAJOR, 3);
  glfwWindowHint(GLFW_CONTEXT_VERSION_MINOR, 0);
  // Sizes are in points: the system scales the window to the monitor.
  glfwWindowHint(GLFW_SCALE_TO_MONITOR, GLFW_TRUE);
  glfwWindowHintString(GLFW_X11_CLASS_NAME, "KESTO");
  glfwWindowHintString(GLFW_X11_INSTANCE_NAME, "KESTO");
  GLFWwindow* window = glfwCreateWindow(WIDTH, HEIGHT, "KESTO", nullptr, nullptr);
  if (window == nullptr) {
    const std::string reason = glfw_failure("cannot create the window");
    glfwTerminate();
    return std::unexpected(reason);
  }
  float scale_x = 1, scale_y = 1;
  glfwGetWindowContentScale(window, &scale_x, &scale_y);
  set_content_scale(scale_x);
  glfwSetWindowSizeLimits(window, static_cast<int>(MIN_WIDTH * content_scale()),
                          static_cast<int>(MIN_HEIGHT * content_scale()), GLFW_DONT_CARE, GLFW_DONT_CARE);
  set_icon(window);
  glfwMakeContextCurrent(window);
  glfwSwapInterval(1);

  IMGUI_CHECKVERSION();
  ImGui::CreateContext();
  ImGuiIO& io = ImGui::GetIO();
  io.IniFilename = nullptr;  // no geometry is remembered between runs
  io.LogFilename = nullptr;
  // A blinking caret would need a timer; the window only draws on events.
  io.ConfigInputTextCursorBlink = false;
  // Buttons and tabs also answer the keyboard (Tab to focus, Space to press).
  io.ConfigFlags |= ImGuiConfigFlags_NavEnableKeyboard;
  apply_theme(ImGui::GetStyle());
  ImGui::GetStyle().ScaleAllSizes(content_scale());
  load_fonts(io, content_scale());
  ImGui_ImplGlfw_InitForOpenGL(window, true);
  ImGui_ImplOpenGL3_Init("#version 130");
  return std::unique_ptr<Window>(new Window(window, std::make_shared<Repaint>()));
}

Window::Window(GLFWwindow* window, std::shared_ptr<Repaint> repaint)
    : window_(window), repaint_(std::move(repaint)) {}

Window::~Window() {
  {
    std::lock_guard guard(repaint_->lock);
    repaint_->window_alive = false;
  }
  ImGui_ImplOpenGL3_Shutdown();
  ImGui_ImplGlfw_Shutdown();
  ImGui::DestroyContext();
  glfwDestroyWindow(window_);
  glfwTerminate();
}

UiHandle Window::ui_handle() const {
  return UiHandle([repaint = repaint_] {
    std::lock_guard guard(repaint->lock);
    if (repaint->window_alive) glfwPostEmptyEvent();
  });
}

bool Window::close_requested() const {
  return glfwWindowShouldClose(window_);
}

void Window::hide() const {
  glfwHideWindow(window_);
  glfwPollEvents();
}

void Window::wait() const {
  glfwWaitEvents();
}

void Window::draw_frame(ReceiverApp& app) {
  // A session that ends while the user looks elsewhere is told on the desktop.
  const bool focused = glfwGetWindowAttrib(window_, GLFW_FOCUSED) != 0;
  apply_pending_events(app, [&](const auto& event) {
    if constexpr (std::is_same_v<std::decay_t<decltype(event)>, ServerEvent>) {
      if (!std::holds_alternative<server_event::SessionEnded>(event)) return;
      const auto notification = session_end_notification(app.session_line.has_value(), app.transfers,
                                                         app.rows_let_go, app.session_device, focused);
      if (notification) platform::notify(notification->title, notification->body);
    }
  });
  // Texts of the last frame may have wanted glyphs that the atlas lacks.
  if (rebuild_fonts_if_needed()) {
    ImGui_ImplOpenGL3_DestroyFontsTexture();
    ImGui_ImplOpenGL3_CreateFontsTexture();
  }
  ImGui_ImplOpenGL3_NewFrame();
  // The texture holds the atlas now: its pixels need no copy in memory.
  ImGui::GetIO().Fonts->ClearTexData();
  ImGui_ImplGlfw_NewFrame();
  ImGui::NewFrame();
  draw_window(app);
  ImGui::Render();
  int width = 0, height = 0;
  glfwGetFramebufferSize(window_, &width, &height);
  glViewport(0, 0, width, height);
  const ImVec4 clear = to_vec4(COLOR_PANEL);
  glClearColor(clear.x, clear.y, clear.z, clear.w);
  glClear(GL_COLOR_BUFFER_BIT);
  ImGui_ImplOpenGL3_RenderDrawData(ImGui::GetDrawData());
  glfwSwapBuffers(window_);
  // This may be the last frame of a wake-up: the next one, with the new
  // glyphs, must not wait for the user.
  if (fonts_rebuild_pending()) glfwPostEmptyEvent();
}

int run_window() {
  auto window = Window::open();
  if (!window) {
    std::fprintf(stderr, "Error: %s\n", window.error().c_str());
    return 1;
  }
  ReceiverApp app = create_app((*window)->ui_handle());
  // The toolkit settles new windows, hover and click states over two
  // frames, so the start and every wake-up draw two.
  (*window)->draw_frame(app);
  (*window)->draw_frame(app);
  while (!(*window)->close_requested()) {
    (*window)->wait();
    (*window)->draw_frame(app);
    (*window)->draw_frame(app);
  }
  // The password field's text is kept for retries until the window closes.
  wipe(app.password);
  // Files still arriving are cut off, and their temporary files deleted, before the process ends.
  (*window)->hide();
  end_sessions(app);
  return 0;
}

}  // namespace kesto::ui
