// The Receive view: listening state, destination and device name, the
// transfers of the current or last session, the batch result and the log.
#pragma once

#include "app/receiver_app.h"

namespace kesto::ui {

void receive_view(ReceiverApp& app);

}  // namespace kesto::ui
