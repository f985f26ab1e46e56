// OpenSSL's set-up for this program, done first thing in main.
#pragma once

namespace kesto {

// OpenSSL would otherwise read a configuration file on first use, from a folder
// fixed when the library was built, and load the modules it names. On Windows
// that folder is one an ordinary user can create, so the program takes no
// configuration at all: the built-in defaults are what it needs.
void set_up_crypto_library();

}  // namespace kesto
