/*
 * Checks that SharedSettings returns what its setters stored, through snapshot and with_lock
 * alike, and that another thread may change the values meanwhile.
 */
#include "app/shared_settings.h"

#include <gtest/gtest.h>

#include <thread>

namespace kesto {
namespace {

TEST(SharedSettings, SnapshotSettersAndWithLock) {
  SharedSettings shared("/srv/inbox", "Studio");
  EXPECT_EQ(shared.snapshot().dest, "/srv/inbox");
  EXPECT_EQ(shared.snapshot().device_name, "Studio");

  shared.set_dest("/srv/other");
  shared.set_device_name("Desk");
  const auto both = shared.with_lock(
      [](const SettingsSnapshot& current) { return current.dest.string() + "|" + current.device_name; });
  EXPECT_EQ(both, "/srv/other|Desk");
}

TEST(SharedSettings, ChangesFromAnotherThreadAreSeenWhole) {
  SharedSettings shared("/a", "a");
  std::thread writer([&] {
    for (int i = 0; i < 2000; ++i) {
      // Name and destination change in two separate calls, so a snapshot may pair "odd" with
      // "/even"; the reader therefore checks the name alone.
      shared.set_device_name(i % 2 ? "odd" : "even");
      shared.set_dest(i % 2 ? "/odd" : "/even");
    }
  });
  for (int i = 0; i < 2000; ++i) {
    const SettingsSnapshot seen = shared.snapshot();
    EXPECT_TRUE(seen.device_name == "a" || seen.device_name == "odd" || seen.device_name == "even");
  }
  writer.join();
  // The writer's last round is i = 1999, an odd number.
  EXPECT_EQ(shared.snapshot().device_name, "odd");
  EXPECT_EQ(shared.snapshot().dest, "/odd");
}

}  // namespace
}  // namespace kesto
