/*
 * Pins the one-line text built for an exception that ends either front end, and the listener error
 * type that text depends on. A failed listener start reads the same in both front ends; other
 * exceptions are described by the front end that stopped.
 */
#include "app/fatal_error.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <system_error>

#include "app/receiver_app.h"

namespace kesto {
namespace {

TEST(FatalError, SaysWhatFailed) {
  const std::system_error no_thread(std::make_error_code(std::errc::resource_unavailable_try_again));
  // The wording of what() differs between standard libraries, so the expected lines are built from
  // it.
  const std::string reason = no_thread.what();
  struct Case {
    FrontEnd front_end;
    // An exception_ptr can hold a thrown value of any type: the int 42 has no what(), so its line
    // ends in "unknown error".
    std::exception_ptr error;
    std::string expected;
  };
  const Case cases[] = {
      {FrontEnd::Window, std::make_exception_ptr(ListenerStartError(no_thread)),
       "Error: cannot start the LAN listener: " + reason},
      {FrontEnd::Headless, std::make_exception_ptr(ListenerStartError(no_thread)),
       "Error: cannot start the LAN listener: " + reason},
      // Any other system error is not about the listener.
      {FrontEnd::Window, std::make_exception_ptr(no_thread), "Error: the window stopped: " + reason},
      {FrontEnd::Headless, std::make_exception_ptr(no_thread),
       "Error: the headless receiver stopped: " + reason},
      {FrontEnd::Headless, std::make_exception_ptr(std::runtime_error("disk on fire")),
       "Error: the headless receiver stopped: disk on fire"},
      {FrontEnd::Window, std::make_exception_ptr(42), "Error: the window stopped: unknown error"},
  };
  for (const auto& c : cases) EXPECT_EQ(fatal_error_line(c.front_end, c.error), c.expected);
}

TEST(FatalError, ListenerStartErrorKeepsTheCause) {
  const std::system_error cause(std::make_error_code(std::errc::resource_unavailable_try_again));
  const ListenerStartError error(cause);
  EXPECT_EQ(error.code(), cause.code());
  EXPECT_STREQ(error.what(), cause.what());
}

}  // namespace
}  // namespace kesto
