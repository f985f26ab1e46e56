// The central area in internet mode.
#pragma once

#include "app/receiver_app.h"

namespace kesto::ui {

void internet_view(ReceiverApp& app);

}  // namespace kesto::ui
