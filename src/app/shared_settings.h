// The destination folder and device name, shared by the window and every
// session behind one lock that every access goes through.
#pragma once

#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <utility>

namespace kesto {

struct SettingsSnapshot {
  std::filesystem::path dest;
  std::string device_name;
};

class SharedSettings {
 public:
  SharedSettings() = default;
  SharedSettings(std::filesystem::path dest, std::string device_name)
      : values_{std::move(dest), std::move(device_name)} {}
  SharedSettings(const SharedSettings&) = delete;
  SharedSettings& operator=(const SharedSettings&) = delete;

  SettingsSnapshot snapshot() const {
    std::lock_guard guard(lock_);
    return values_;
  }
  void set_dest(std::filesystem::path dest) {
    std::lock_guard guard(lock_);
    values_.dest = std::move(dest);
  }
  void set_device_name(std::string device_name) {
    std::lock_guard guard(lock_);
    values_.device_name = std::move(device_name);
  }

  // Runs `work` on the current values with the lock held throughout, for what must not overlap a
  // change or a session's start (the settings write, the free-space query). `work` must not touch
  // this object again: the lock is not recursive.
  template <class Work>
  decltype(auto) with_lock(Work&& work) const {
    std::lock_guard guard(lock_);
    return std::invoke(std::forward<Work>(work), std::as_const(values_));
  }

 private:
  mutable std::mutex lock_;
  SettingsSnapshot values_;
};

}  // namespace kesto
