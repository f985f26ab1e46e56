// The four settings kept between runs, in "kesto-receiver.json": next to the
// executable when the user may write there (a portable copy), otherwise in the
// user's configuration folder.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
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

// What the system tells about the places the settings file could live.
struct SettingsPlaces {
  std::optional<std::filesystem::path> executable_folder;  // absent when the system cannot tell
  bool executable_folder_writable = false;
  // The folder the program is installed into (/usr/bin for the package): the system's to manage,
  // never a portable copy's, even for a user who may write there.
  bool executable_folder_is_installed = false;
  std::optional<std::filesystem::path> user_config_folder;  // absent when the environment names none
};

// The settings file for these facts: beside the executable for a portable copy; else
// "kesto-receiver/kesto-receiver.json" in the user's configuration folder; else beside a copy's
// executable all the same (saves then fail silently); else the bare name, in the current folder.
std::filesystem::path choose_settings_path(const SettingsPlaces& places);

// The settings file of this run, from the facts the system gives now.
std::filesystem::path settings_path();

// The record in a file's bytes; all four texts zero-length when the bytes are
// not exactly what the file must hold.
Persisted parse_settings(std::string_view bytes);
// The file's content for a record.
std::string format_settings(const Persisted& settings);

// Reads the file; never fails and never waits: an unusable file, or anything at the path that is
// not a regular file of at most SETTINGS_FILE_MAX_BYTES, gives the all-blank record.
Persisted load_settings(const std::filesystem::path& path = settings_path());
// Replaces the file, creating its folder (private to the user) when missing; failures are ignored,
// the next save tries again.
void write_settings(const Persisted& settings, const std::filesystem::path& path = settings_path());

}  // namespace kesto
