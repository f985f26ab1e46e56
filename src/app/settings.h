// The four settings kept between runs, in "kesto-receiver.json" next to the
// executable.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

namespace kesto {

struct Persisted {
  std::string dest;
  std::string device_name;
  std::string tol_url;
  std::string tol_email;

  bool operator==(const Persisted&) const = default;
};

// A settings file is a few hundred bytes; anything beyond this is not one.
inline constexpr std::size_t SETTINGS_FILE_MAX_BYTES = std::size_t{1} << 20;

std::filesystem::path settings_path();

// The record in a file's bytes; all four texts zero-length when the bytes are
// not exactly what the file must hold.
Persisted parse_settings(std::string_view bytes);
// The file's content for a record.
std::string format_settings(const Persisted& settings);

// Reads the file; never fails and never waits: an unusable file, or anything at the path that is
// not a regular file of at most SETTINGS_FILE_MAX_BYTES, gives the all-blank record.
Persisted load_settings(const std::filesystem::path& path = settings_path());
// Replaces the file; failures are ignored, the next save tries again.
void write_settings(const Persisted& settings, const std::filesystem::path& path = settings_path());

}  // namespace kesto
