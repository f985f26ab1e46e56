// Both ends of a TCP connection on loopback, for tests of what one end does
// to the other.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <utility>

#include "platform/net.h"

namespace kesto::testing {

struct ConnectedPair {
  platform::Socket ours;
  platform::Socket theirs;
};

inline ConnectedPair connected_pair() {
  auto listener = platform::listen_tcp(0, 1, platform::ListenOn::Loopback);
  if (!listener) throw std::runtime_error("listen: " + listener.error());
  const std::string address = listener->local_address().value_or(":0");
  auto theirs = platform::connect_tcp(
      "127.0.0.1", static_cast<std::uint16_t>(std::stoi(address.substr(address.rfind(':') + 1))));
  if (!theirs) throw std::runtime_error("connect: " + theirs.error());
  auto ours = platform::accept_connection(*listener);
  if (!ours) throw std::runtime_error("accept: " + ours.error());
  return {std::move(ours->socket), std::move(*theirs)};
}

}  // namespace kesto::testing
