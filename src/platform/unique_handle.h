// The one owner of a system handle (a descriptor, a socket, a file HANDLE):
// moving hands it over, and the last owner closes it.
#pragma once

#include <utility>

namespace kesto::platform {

// Policy gives the handle type, its closed value and how to close one:
//   using Handle = ...;
//   static constexpr Handle INVALID = ...;
//   static bool close(Handle handle) noexcept;  // false when the system reports an error
template <class Policy>
class UniqueHandle {
 public:
  using Handle = typename Policy::Handle;

  UniqueHandle() = default;
  explicit UniqueHandle(Handle handle) noexcept : handle_(handle) {}
  UniqueHandle(UniqueHandle&& other) noexcept : handle_(other.release()) {}
  UniqueHandle& operator=(UniqueHandle&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  UniqueHandle(const UniqueHandle&) = delete;
  UniqueHandle& operator=(const UniqueHandle&) = delete;
  ~UniqueHandle() { reset(); }

  bool valid() const { return handle_ != Policy::INVALID; }
  Handle get() const { return handle_; }

  // Gives the handle up without closing it; the caller closes it.
  Handle release() noexcept { return std::exchange(handle_, Policy::INVALID); }

  // Closes the handle held, ignoring what the system reports, and takes `handle`.
  void reset(Handle handle = Policy::INVALID) noexcept {
    if (const Handle old = std::exchange(handle_, handle); old != Policy::INVALID) (void)Policy::close(old);
  }

 private:
  Handle handle_ = Policy::INVALID;
};

}  // namespace kesto::platform
