// The TCP listener of LAN mode: binds port 5960 on every IPv4 interface and
// runs one receive session per accepted connection, each on its own thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "app/events.h"
#include "app/shared_settings.h"
#include "platform/net.h"

namespace kesto {

inline constexpr std::uint16_t LISTEN_PORT = 5960;

// Called on the listener thread when the port cannot be bound, with the reason.
using BindFailureHandler = std::function<void(const std::string& reason)>;

// The listener thread's body. Returns only when binding fails.
void run_lan_listener(EventSink sink, std::shared_ptr<SharedSettings> shared,
                      BindFailureHandler on_bind_failure = {});

// One connection thread's body.
void serve_connection(platform::AcceptedConnection connection, EventSink sink,
                      std::shared_ptr<SharedSettings> shared);

}  // namespace kesto
