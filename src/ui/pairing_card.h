// The card that shows a pairing code: its QR code, the code spelled out, how
// long it is valid and, once the phone has joined, the channel fingerprint.
#pragma once

#include "app/receiver_app.h"

namespace kesto::ui {

// Builds the pairing URI from the current Server field and, when it differs
// from the cached one, encodes and uploads its QR image; then draws the card.
// Call only while a pairing code is present.
void pairing_card(ReceiverApp& app);

}  // namespace kesto::ui
