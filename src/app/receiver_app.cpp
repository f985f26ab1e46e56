/*
 * Assembles the receiver's state and starts the work that runs beside it. create_app reads the
 * settings file, lays the run's own options over it and puts the resulting folder and name in one
 * SharedSettings, which the listener and the relay worker share along with the session registry.
 * Both report through senders of the same ServerEvent channel, while the receiving ends stay in
 * ReceiverApp for its owner to drain. start_relay saves the settings before it hands a copy of the
 * form to the worker.
 */
#include "app/receiver_app.h"

#include <thread>

#include "app/settings.h"
#include "platform/fs.h"
#include "platform/host.h"
#include "platform/net.h"
#include "relay/relay_worker.h"
#include "relay/secret_text.h"
#include "relay/websocket_connection.h"

namespace kesto {

std::string settle_device_name(const std::string& stored) {
  if (!stored.empty()) return stored;
  return platform::host_name().value_or("KESTO Receiver");
}

// USERPROFILE is tried before HOME. With only HOME=/home/user set, the result is /home/user/KESTO;
// with neither, it is KESTO under the current folder.
std::filesystem::path settle_destination(const std::string& stored) {
  if (!stored.empty()) return platform::path_from_text(stored);
  auto home = platform::environment_variable("USERPROFILE");
  if (!home) home = platform::environment_variable("HOME");
  return platform::path_from_text(home.value_or(".")) / "KESTO";
}

ReceiverApp create_app(UiHandle ui, StartOptions options) {
  const Persisted stored = load_settings(options.settings_file);

  // The run's own name goes before the stored one, and only into the shared settings. `stored`
  // keeps the file's values.
  const std::string device_name = options.device_name.value_or(settle_device_name(stored.device_name));
  auto shared =
      std::make_shared<SharedSettings>(options.dest.value_or(settle_destination(stored.dest)), device_name);

  auto [server_tx, server_rx] = options.server_event_limit ? Channel<ServerEvent>::create_bounded(
                                                                 *options.server_event_limit, event_weight)
                                                           : Channel<ServerEvent>::create();
  platform::ensure_sockets_ready();
  auto sessions = std::make_shared<SessionRegistry>();
  // Start-up's own lines, and the responder's: neither its threads nor this one (which drains the
  // channel later) may wait for room in it.
  const EventSink startup_log(server_tx, ui);
  std::optional<ServiceAdvertisement> advert;
  // A port that cannot be bound does not stop the start-up: the state is still returned, without
  // an advertisement, and the relay can still be used.
  if (auto listener = bind_lan_listener(); !listener) {
    startup_log.log_without_waiting("Cannot bind port " + std::to_string(LISTEN_PORT) + ": " +
                                    listener.error());
    if (options.on_bind_failure) options.on_bind_failure(listener.error());
  } else {
    // std::thread throws std::system_error when no thread can be started; the narrower type lets
    // fatal_error_line name the listener. The detached thread gets its own shared_ptr copies, so
    // the settings and the registry live as long as it needs them.
    try {
      std::thread(run_lan_listener, std::move(*listener), EventSink(server_tx, ui), shared, sessions)
          .detach();
    } catch (const std::system_error& error) {
      throw ListenerStartError(error);
    }
    // Only a receiver that holds the port advertises itself. Without an advertisement it still
    // listens and can be reached by address.
    auto started = advertise_service(
        device_name, [startup_log](const std::string& line) { startup_log.log_without_waiting(line); });
    if (started) {
      // Moved out to be kept in the state: released at the end of this block, the advertisement
      // would be withdrawn at once.
      advert = std::move(*started);
    } else {
      startup_log.log_without_waiting("Not advertised on the network: " + started.error());
    }
  }

  auto [relay_tx, relay_rx] = Channel<RelayEvent>::create();
  ReceiverApp app{
      .server_rx = std::move(server_rx),
      .relay_rx = std::move(relay_rx),
      .relay_tx = std::move(relay_tx),
      .server_tx = std::move(server_tx),
      .ui_ctx = std::move(ui),
      .local_ip = platform::discover_local_ip().value_or("?"),
      .tol_url = stored.tol_url.empty() ? std::string(DEFAULT_SERVICE_URL) : stored.tol_url,
      .tol_email = stored.tol_email,
      .advert = std::move(advert),
      .shared = std::move(shared),
      .sessions = std::move(sessions),
      .settings_file = std::move(options.settings_file),
      .run_overrides_settings = options.device_name.has_value() || options.dest.has_value(),
  };
  return app;
}

// The result of end_all is dropped, as the exit goes ahead whether or not every session ended in
// time.
void end_sessions(ReceiverApp& app) {
  (void)app.sessions->end_all(SESSION_END_PATIENCE);
}

void save_settings(ReceiverApp& app) {
  // Reads the file again and replaces only the service URL and e-mail. If the file holds the
  // folder /home/user/In and the run uses --dest /tmp/x, /home/user/In is written back. An
  // unusable file gives blank folder and name, which the next start settles to defaults.
  if (app.run_overrides_settings) {
    Persisted stored = load_settings(app.settings_file);
    stored.tol_url = app.tol_url;
    stored.tol_email = app.tol_email;
    write_settings(stored, app.settings_file);
    return;
  }
  // A session that starts meanwhile waits until the file is written.
  app.shared->with_lock([&](const SettingsSnapshot& current) {
    // Uses `current`, not app.shared->snapshot(), which would lock the same non-recursive mutex
    // again and hang.
    write_settings(
        Persisted{platform::path_to_text(current.dest), current.device_name, app.tol_url, app.tol_email},
        app.settings_file);
  });
}

void start_relay(ReceiverApp& app, bool create_account) {
  // Stays set until apply_event handles a relay Error or a SessionEnded.
  app.busy = true;
  // What the previous attempt showed must go, or its code and QR image would stand beside the new
  // attempt.
  app.pairing_code.reset();
  app.fingerprint.reset();
  app.qr_cache.reset();
  app.relay_status.clear();
  save_settings(app);
  RelayAttempt attempt{app.tol_url, app.tol_email, app.password, create_account,
                       app.shared->snapshot().device_name};
  // Moving a short string can leave its characters in the source, so the local copy is wiped on
  // leaving, also when starting the worker throws. The form's app.password is untouched.
  WipeOnExit wipe_password(attempt.password);  // what the move leaves behind
  start_relay_worker(std::move(attempt), RelayWorkerLinks{
                                             .relay_tx = app.relay_tx,
                                             .ui = app.ui_ctx,
                                             .sink = EventSink(app.server_tx, app.ui_ctx),
                                             .shared = app.shared,
                                             .sessions = app.sessions,
                                             .connect = connect_relay,
                                         });
}

}  // namespace kesto
