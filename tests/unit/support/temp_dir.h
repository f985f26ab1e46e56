// A fresh temporary folder, removed with everything in it when the test ends.
// Names given and returned are UTF-8 on every system.
#pragma once

#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

namespace kesto::testing {

// The path of a UTF-8 name; a plain std::string would be read in the
// system's ANSI code page on Windows.
inline std::filesystem::path utf8_path(std::string_view text) {
  return std::filesystem::path(std::u8string(text.begin(), text.end()));
}
inline std::string utf8_text(const std::filesystem::path& path) {
  const std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

// Makes a new, empty folder named `prefix` and random letters in the system's
// temporary folder, only to its owner where the system has modes. A name
// already taken is never reused: creation fails on an existing folder.
inline std::filesystem::path make_temp_folder(const std::string& prefix) {
  const auto parent = std::filesystem::temp_directory_path();
  std::random_device source;
  std::uniform_int_distribution<int> letter(0, 35);
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string name = prefix;
    for (int i = 0; i < 12; ++i) {
      const int at = letter(source);
      name += static_cast<char>(at < 10 ? '0' + at : 'a' + (at - 10));
    }
    const auto path = parent / name;
    std::error_code error;
    if (std::filesystem::create_directory(path, error)) {
      std::filesystem::permissions(path, std::filesystem::perms::owner_all, error);
      return path;
    }
  }
  throw std::runtime_error("cannot make a temporary folder in " + utf8_text(parent));
}

class TempDir {
 public:
  TempDir() : path_(make_temp_folder("kesto-test-")) {}
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all, ignored);
    std::filesystem::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / utf8_path(name); }

  void write(const std::string& name, const std::string& content) const {
    std::ofstream(*this / name, std::ios::binary) << content;
  }
  std::string read(const std::string& name) const {
    std::ifstream in(*this / name, std::ios::binary);
    // Through a string stream: g++ 12 takes the istreambuf_iterator loop for a possible null dereference.
    std::ostringstream content;
    content << in.rdbuf();
    return std::move(content).str();
  }
  // The names of everything in the folder.
  std::set<std::string> names() const { return names_in(path_); }
  static std::set<std::string> names_in(const std::filesystem::path& folder) {
    std::set<std::string> found;
    std::error_code ignored;
    for (const auto& entry : std::filesystem::directory_iterator(folder, ignored)) {
      found.insert(utf8_text(entry.path().filename()));
    }
    return found;
  }

 private:
  std::filesystem::path path_;
};

}  // namespace kesto::testing
