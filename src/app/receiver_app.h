// The application state, owned by the window thread, and the start-up that
// builds it and starts the LAN listener.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "app/events.h"
#include "app/settings.h"
#include "app/shared_settings.h"
#include "lan/lan_listener.h"
#include "lan/service_advert.h"
#include "transfer/session_registry.h"

namespace kesto {

enum class Mode : std::uint8_t { Receive = 0, Internet = 1 };
enum class RowState : std::uint8_t { Failed = 0, Verified = 1, Receiving = 2 };

struct TransferRow {
  std::string name{};
  std::string kind{};
  std::string saved{};
  std::string error{};
  std::uint64_t size = 0;
  std::uint64_t received = 0;
  double speed = 0.0;
  RowState state = RowState::Receiving;
  // Still receiving when its session ended: it will never finish.
  bool interrupted = false;
};

// The oldest rows of the session that the window no longer keeps.
struct RowsLetGo {
  std::uint64_t count = 0;
  std::uint64_t verified = 0;
};

struct ValidationSummary {
  std::uint64_t verified = 0;
  std::uint64_t failed = 0;
  std::vector<std::string> mismatched;
};

// A texture of the window's toolkit, held without knowing the toolkit: the id
// it is drawn by, and the ownership whose last release deletes it (on the
// window thread, which alone holds the state).
struct TextureHandle {
  std::uintptr_t id = 0;
  std::shared_ptr<void> owner{};
};

// The pairing card's QR image and the URI it shows, kept between frames.
struct QrCache {
  std::string uri;
  TextureHandle texture;
};

// Build-time value: where the internet mode signs in when the settings name no service.
inline constexpr const char* DEFAULT_SERVICE_URL = KESTO_DEFAULT_SERVICE_URL;

struct ReceiverApp {
  Channel<ServerEvent>::Receiver server_rx;
  Channel<RelayEvent>::Receiver relay_rx;
  Channel<RelayEvent>::Sender relay_tx;
  Channel<ServerEvent>::Sender server_tx;
  UiHandle ui_ctx{};
  std::string local_ip{};
  std::vector<TransferRow> transfers{};
  RowsLetGo rows_let_go{};
  // Counts the sessions started, so that the view can tell when a new one begins.
  std::uint64_t sessions_started = 0;
  std::deque<std::string> log{};
  std::string tol_url{};
  std::string tol_email{};
  std::string password{};
  std::string relay_status{};
  std::optional<ServiceAdvertisement> advert{};  // withdrawn from the network when released
  std::optional<std::string> listen_addr{};
  std::optional<std::string> session_line{};
  std::string session_device{};  // the sender's name of the current or last session
  std::optional<std::string> pairing_code{};
  std::optional<std::string> fingerprint{};
  std::optional<ValidationSummary> validation{};
  std::optional<QrCache> qr_cache{};
  std::shared_ptr<SharedSettings> shared{};
  // The sessions running, LAN and relay alike: ended before the program exits.
  std::shared_ptr<SessionRegistry> sessions{};
  std::uint64_t code_expires_in = 0;
  Mode mode = Mode::Receive;
  bool busy = false;
  std::filesystem::path settings_file{};  // where save_settings writes
  // The run receives with a destination or device name of its own (headless --dest, --name):
  // saving keeps the ones in the settings file.
  bool run_overrides_settings = false;
};

// Called when the port cannot be bound, with the system's reason.
using BindFailureHandler = std::function<void(const std::string& reason)>;

// What a front end may change for one run; none of it is saved.
struct StartOptions {
  std::optional<std::string> device_name;
  std::optional<std::filesystem::path> dest;
  BindFailureHandler on_bind_failure;
  // Bounds the ServerEvent channel by the bytes waiting in it; absent (the window): unbounded.
  std::optional<ChannelLimit> server_event_limit;
  std::filesystem::path settings_file = settings_path();
};

// What create_app throws when the system refuses the listener thread; the cause's code and text are kept.
class ListenerStartError : public std::system_error {
 public:
  explicit ListenerStartError(const std::system_error& cause) : std::system_error(cause) {}
};

// Builds the state, binds the LAN port and starts the listener thread on it, and advertises the
// receiver once the port is bound: a receiver that cannot take the port never shows itself on the
// network, where the phone would find whoever holds it. Throws ListenerStartError only when the
// listener thread cannot be started: there is no receiver without it.
ReceiverApp create_app(UiHandle ui, StartOptions options = {});

// How long the sessions still running get to end, and to delete their temporary files, when the
// program exits.
inline constexpr std::chrono::milliseconds SESSION_END_PATIENCE{2000};

// Ends every session still running, each deleting its temporary file, waiting at most
// SESSION_END_PATIENCE; called as the program exits.
void end_sessions(ReceiverApp& app);

// The device name and destination folder that a run starts with.
std::string settle_device_name(const std::string& stored);
std::filesystem::path settle_destination(const std::string& stored);

// Writes the four settings from the current state.
void save_settings(ReceiverApp& app);

// Starts one internet-mode attempt on its own thread with the service URL, e-mail and password of the
// form and the current device name; `create_account` picks account creation over sign-in. Saves the
// settings first. The caller makes sure that no attempt runs and that the three fields are filled.
void start_relay(ReceiverApp& app, bool create_account);

}  // namespace kesto
