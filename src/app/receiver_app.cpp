#include "app/receiver_app.h"

#include <thread>

#include "app/settings.h"
#include "platform/fs.h"
#include "platform/host.h"
#include "platform/net.h"

namespace kesto {

std::string settle_device_name(const std::string& stored) {
  if (!stored.empty()) return stored;
  return platform::host_name().value_or("KESTO Receiver");
}

std::filesystem::path settle_destination(const std::string& stored) {
  if (!stored.empty()) return platform::path_from_text(stored);
  auto home = platform::environment_variable("USERPROFILE");
  if (!home) home = platform::environment_variable("HOME");
  return platform::path_from_text(home.value_or(".")) / "KESTO";
}

ReceiverApp create_app(UiHandle ui, StartOptions options) {
  const Persisted stored = load_settings(options.settings_file);

  const std::string device_name = options.device_name.value_or(settle_device_name(stored.device_name));
  auto shared =
      std::make_shared<SharedSettings>(options.dest.value_or(settle_destination(stored.dest)), device_name);

  auto [server_tx, server_rx] = options.server_event_limit ? Channel<ServerEvent>::create_bounded(
                                                                 *options.server_event_limit, event_weight)
                                                           : Channel<ServerEvent>::create();
  platform::ensure_sockets_ready();
  try {
    std::thread(run_lan_listener, EventSink(server_tx, ui), shared, std::move(options.on_bind_failure))
        .detach();
  } catch (const std::system_error& error) {
    throw ListenerStartError(error);
  }

  // Without an advertisement the receiver still listens and can be reached by address. The responder's
  // threads and this one (which drains the channel later) must never wait for room in it.
  const EventSink advert_log(server_tx, ui);
  auto advert = advertise_service(
      device_name, [advert_log](const std::string& line) { advert_log.log_without_waiting(line); });
  if (!advert) advert_log.log_without_waiting("Not advertised on the network: " + advert.error());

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
      .advert = advert ? std::optional(std::move(*advert)) : std::nullopt,
      .shared = std::move(shared),
      .settings_file = std::move(options.settings_file),
  };
  return app;
}

void save_settings(ReceiverApp& app) {
  // A session that starts meanwhile waits until the file is written.
  app.shared->with_lock([&](const SettingsSnapshot& current) {
    write_settings(
        Persisted{platform::path_to_text(current.dest), current.device_name, app.tol_url, app.tol_email},
        app.settings_file);
  });
}

}  // namespace kesto
