// The browse both platforms make, with the slower facts gathered meanwhile.
#include <exception>
#include <thread>

#include "doctor/system_facts.h"
#include "lan/service_advert.h"

namespace kesto::doctor {

namespace {

constexpr std::chrono::milliseconds BROWSE_TIME{3000};

}  // namespace

BrowseFacts browse_while(const std::function<void()>& meanwhile) {
  // Nothing thrown leaves the helper thread, and the thread is joined on every way out.
  std::thread helper([&meanwhile] {
    try {
      meanwhile();
    } catch (...) {
      // What could not be gathered stays unknown.
    }
  });
  BrowseFacts browse;
  try {
    if (auto found = platform::browse_services(SERVICE_TYPE, SERVICE_DOMAIN, BROWSE_TIME))
      browse.found = std::move(*found);
    else
      browse.error = found.error();
  } catch (const std::exception& error) {
    browse.error = error.what();
  } catch (...) {
    browse.error = "the browse failed";
  }
  helper.join();
  return browse;
}

}  // namespace kesto::doctor
