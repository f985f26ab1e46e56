// The application key that the Tolvar service asks of every client. It goes
// into request headers and the relay URL only: never into a text that is shown,
// printed or logged.
#pragma once

#include <string>
#include <string_view>

namespace kesto {

// Built into the program (the build's KESTO_APP_KEY cache variable).
extern const std::string_view APP_KEY;

// Seven lowercase letters or underscores, then 32 lowercase hexadecimal digits.
bool has_app_key_shape(std::string_view key);

// The key to send: the environment variable KESTO_APP_KEY when it is set and
// has a key's shape (anything else could break the header it goes into), else
// APP_KEY.
std::string app_key();

}  // namespace kesto
