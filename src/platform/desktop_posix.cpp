// The desktop through GLib: the default handler of a folder started with
// xdg-open, the file manager's ShowItems over the session bus, notifications
// through libnotify. Every call runs on the window thread.
#include <gio/gio.h>
#include <libnotify/notify.h>

#include <cstring>
#include <memory>
#include <string>

#include "platform/desktop.h"

namespace kesto::platform {

namespace {

struct GFree {
  void operator()(void* memory) const { g_free(memory); }
};
struct GErrorFree {
  void operator()(GError* error) const { g_error_free(error); }
};
struct GObjectRelease {
  void operator()(void* object) const { g_object_unref(object); }
};
using GText = std::unique_ptr<char, GFree>;
using GErrorPtr = std::unique_ptr<GError, GErrorFree>;

std::string message_of(GError* error) {
  return error != nullptr && error->message != nullptr ? error->message : "unknown error";
}

Result<std::string> file_uri(const std::filesystem::path& path) {
  GError* error = nullptr;
  GText uri(g_filename_to_uri(path.c_str(), nullptr, &error));
  GErrorPtr owned(error);
  if (!uri) return failure("Cannot name " + path.string() + " as a URI: " + message_of(error));
  return std::string(uri.get());
}

// How long the file manager may take to answer ShowItems (it may be starting).
constexpr gint SHOW_ITEMS_TIMEOUT_MS = 5000;

// org.freedesktop.FileManager1.ShowItems with the one URI.
Result<void> show_items(const std::string& uri) {
  GError* error = nullptr;
  std::unique_ptr<GDBusConnection, GObjectRelease> bus(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error));
  GErrorPtr bus_error(error);
  if (!bus) return failure("no session bus: " + message_of(error));
  GVariantBuilder uris;
  g_variant_builder_init(&uris, G_VARIANT_TYPE("as"));
  g_variant_builder_add(&uris, "s", uri.c_str());
  error = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(
      bus.get(), "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
      "org.freedesktop.FileManager1", "ShowItems", g_variant_new("(ass)", &uris, ""), nullptr,
      G_DBUS_CALL_FLAGS_NONE, SHOW_ITEMS_TIMEOUT_MS, nullptr, &error);
  GErrorPtr call_error(error);
  if (reply == nullptr) return failure(message_of(error));
  g_variant_unref(reply);
  return {};
}

// Whether the notification service reads markup in a body. Asked for each
// notification: the service may be replaced while the program runs.
bool server_reads_body_markup() {
  GList* capabilities = notify_get_server_caps();
  bool found = false;
  for (const GList* item = capabilities; item != nullptr && !found; item = item->next) {
    found = item->data != nullptr && std::strcmp(static_cast<const char*>(item->data), "body-markup") == 0;
  }
  g_list_free_full(capabilities, g_free);
  return found;
}

// Plain text as the text of a markup body: a peer's "<a href=...>" or "&" in
// a name shows as typed. The body is valid UTF-8 (a peer's text in it has been
// through escape_unprintable), as GLib requires.
std::string markup_text(std::string_view text) {
  const GText escaped(g_markup_escape_text(text.data(), static_cast<gssize>(text.size())));
  return escaped ? std::string(escaped.get()) : std::string();
}

}  // namespace

Result<void> open_folder(const std::filesystem::path& folder) {
  if (auto exists = expect_folder(folder); !exists) return exists;
  auto uri = file_uri(folder);
  if (!uri) return failure(uri.error());
  // xdg-open asks the desktop for its default handler; GLib forks twice, so
  // the handler is nobody's child here and leaves nothing to reap.
  char program[] = "xdg-open";
  char* argv[] = {program, uri->data(), nullptr};
  GError* error = nullptr;
  const gboolean started = g_spawn_async(
      nullptr, argv, nullptr,
      static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_STDOUT_TO_DEV_NULL | G_SPAWN_STDERR_TO_DEV_NULL),
      nullptr, nullptr, nullptr, &error);
  GErrorPtr owned(error);
  if (!started) return failure("Cannot open the folder: " + message_of(error));
  return {};
}

Result<void> show_file_in_folder(const std::filesystem::path& file) {
  if (auto exists = expect_file(file); !exists) return exists;
  auto uri = file_uri(file);
  if (!uri) return failure(uri.error());
  // Without a file manager that answers on the bus, the folder alone.
  if (show_items(*uri)) return {};
  return open_folder(file.parent_path());
}

void notify(std::string_view title, std::string_view body) {
  static const bool ready = notify_init("KESTO Receiver") != FALSE;
  if (!ready) return;
  const std::string title_text(title);
  const std::string body_text = server_reads_body_markup() ? markup_text(body) : std::string(body);
  std::unique_ptr<NotifyNotification, GObjectRelease> notification(
      notify_notification_new(title_text.c_str(), body_text.c_str(), nullptr));
  if (!notification) return;
  GError* error = nullptr;
  notify_notification_show(notification.get(), &error);
  // No notification service is a normal desktop: nothing to report.
  GErrorPtr owned(error);
}

}  // namespace kesto::platform
