#include <gtk/gtk.h>

#include <memory>

#include "platform/folder_picker.h"

namespace kesto::platform {

namespace {

// GTK is started on first use only, so a window that never picks a folder
// never pays for it. By then sessions run on other threads and read the
// process locale (numbers are written the C way): GTK must not change it.
bool gtk_ready() {
  static const bool ready = [] {
    gtk_disable_setlocale();
    return gtk_init_check(nullptr, nullptr) != FALSE;
  }();
  return ready;
}

// Lets GTK finish what the dialog left (closing it on screen).
void drain_gtk_events() {
  while (gtk_events_pending()) gtk_main_iteration_do(FALSE);
}

struct GObjectRelease {
  void operator()(void* object) const { g_object_unref(object); }
};
struct GFree {
  void operator()(char* text) const { g_free(text); }
};

}  // namespace

std::optional<std::filesystem::path> pick_folder(const std::optional<std::filesystem::path>& start) {
  if (!gtk_ready()) return std::nullopt;
  std::unique_ptr<GtkFileChooserNative, GObjectRelease> dialog(gtk_file_chooser_native_new(
      "Choose the destination folder", nullptr, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, "_Select", "_Cancel"));
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog.get());
  if (start) gtk_file_chooser_set_current_folder(chooser, start->c_str());
  const gint response = gtk_native_dialog_run(GTK_NATIVE_DIALOG(dialog.get()));
  std::optional<std::filesystem::path> picked;
  if (response == GTK_RESPONSE_ACCEPT) {
    std::unique_ptr<char, GFree> folder(gtk_file_chooser_get_filename(chooser));
    if (folder) picked = std::filesystem::path(folder.get());
  }
  gtk_native_dialog_destroy(GTK_NATIVE_DIALOG(dialog.get()));
  drain_gtk_events();
  return picked;
}

}  // namespace kesto::platform
