// One conversation with one sender, from "HELLO" to "BYE", over any byte stream.
#pragma once

#include <memory>
#include <string_view>

#include "app/events.h"
#include "app/shared_settings.h"
#include "common/result.h"
#include "transfer/byte_stream.h"
#include "transfer/session_registry.h"

namespace kesto {

inline constexpr std::string_view VIA_LAN = "LAN";
inline constexpr std::string_view VIA_TOLVAR = "Tolvar";

// Runs the session to its end. Owns the stream and closes it on every way out,
// before returning. Succeeds when the sender said "BYE"; otherwise returns the
// first failure as one line of text. Listed in `registry`, when one is given,
// until the stream closes, so that the program can end it as it exits.
[[nodiscard]] Result<void> run_receive_session(std::unique_ptr<ByteStream> stream, SharedSettings& shared,
                                               EventSink sink, std::string_view via,
                                               SessionRegistry* registry = nullptr);

// How a message type is quoted in "unexpected message type {t}".
std::string quote_message_type(std::string_view type);

}  // namespace kesto
