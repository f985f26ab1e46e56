/*
 * Exercises UniqueHandle with a policy that opens nothing and only records the numbers passed to
 * its close function. Handles are plain integers, so a test compares the shared g_closed with the
 * sequence it expects after moves, resets, releases and scope ends. The fixture empties that
 * vector before each test.
 */
#include "platform/unique_handle.h"

#include <gtest/gtest.h>

#include <vector>

namespace kesto::platform {
namespace {

// Records every close, so each test can say which handles were closed and how often.
std::vector<int> g_closed;

struct RecordingPolicy {
  using Handle = int;
  static constexpr Handle INVALID = -1;
  static bool close(Handle handle) noexcept {
    g_closed.push_back(handle);
    return true;
  }
};
using Handle = UniqueHandle<RecordingPolicy>;

class UniqueHandleTest : public ::testing::Test {
 protected:
  void SetUp() override { g_closed.clear(); }
};

TEST_F(UniqueHandleTest, ClosesOnceWhenTheLastOwnerGoes) {
  {
    Handle first(3);
    Handle second(std::move(first));
    EXPECT_FALSE(first.valid());
    EXPECT_EQ(second.get(), 3);
    Handle third;
    third = std::move(second);
    // The moves alone must close nothing. The inner scope then destroys all three objects, and
    // only third still holds 3.
    EXPECT_TRUE(g_closed.empty());
  }
  EXPECT_EQ(g_closed, std::vector<int>{3});
}

TEST_F(UniqueHandleTest, MoveAssignmentClosesWhatWasHeld) {
  Handle kept(4);
  Handle replaced(5);
  replaced = std::move(kept);
  EXPECT_EQ(g_closed, std::vector<int>{5});
  EXPECT_EQ(replaced.get(), 4);
}

TEST_F(UniqueHandleTest, SelfMoveKeepsTheHandle) {
  Handle handle(6);
  Handle& same = handle;
  handle = std::move(same);
  EXPECT_TRUE(g_closed.empty());
  EXPECT_EQ(handle.get(), 6);
}

TEST_F(UniqueHandleTest, ReleaseGivesTheHandleUpWithoutClosing) {
  {
    Handle handle(7);
    EXPECT_EQ(handle.release(), 7);
    EXPECT_FALSE(handle.valid());
  }
  EXPECT_TRUE(g_closed.empty());
}

TEST_F(UniqueHandleTest, ResetClosesAndTakesTheNewHandle) {
  Handle handle(8);
  handle.reset(9);
  EXPECT_EQ(g_closed, std::vector<int>{8});
  // Without an argument reset() closes 9 and leaves nothing held, so the repeat below adds no
  // entry.
  handle.reset();
  EXPECT_EQ(g_closed, (std::vector<int>{8, 9}));
  handle.reset();
  EXPECT_EQ(g_closed, (std::vector<int>{8, 9}));
}

}  // namespace
}  // namespace kesto::platform
