// The destination folder and device name, shared by the window and every
// session behind one lock.
#pragma once

#include <filesystem>
#include <mutex>
#include <string>

namespace kesto {

struct SharedSettings {
  std::mutex lock;
  std::filesystem::path dest;
  std::string device_name;
};

}  // namespace kesto
