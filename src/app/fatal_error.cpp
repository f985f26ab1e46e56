/*
 * Rethrows the stored exception to learn its type, then puts the matching prefix before its own
 * text.
 */
#include "app/fatal_error.h"

#include "app/receiver_app.h"

namespace kesto {

std::string fatal_error_line(FrontEnd front_end, std::exception_ptr error) {
  const std::string stopped = front_end == FrontEnd::Window ? "Error: the window stopped: "
                                                            : "Error: the headless receiver stopped: ";
  try {
    // ListenerStartError derives from std::system_error, hence from std::exception, so its handler
    // must stay first or the general one would take it.
    std::rethrow_exception(error);
  } catch (const ListenerStartError& failure) {
    return std::string("Error: cannot start the LAN listener: ") + failure.what();
  } catch (const std::exception& failure) {
    return stopped + failure.what();
  } catch (...) {
    return stopped + "unknown error";
  }
}

}  // namespace kesto
