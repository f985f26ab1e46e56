#include "app/settings.h"

#include <array>
#include <set>

#include "common/utf8.h"
#include "platform/fs.h"
#include "transfer/wire_json.h"

namespace kesto {

namespace {

constexpr std::array<std::string_view, 4> KEYS = {"dest", "device_name", "tol_url", "tol_email"};

Persisted from_strings(const std::array<std::string, 4>& values) {
  return Persisted{values[0], values[1], values[2], values[3]};
}

std::optional<Persisted> from_object(const Json& object) {
  std::array<std::string, 4> values;
  for (std::size_t i = 0; i < KEYS.size(); ++i) {
    auto member = object.find(KEYS[i]);
    if (member == object.end() || !member->is_string()) return std::nullopt;
    values[i] = member->get<std::string>();
  }
  return from_strings(values);
}

std::optional<Persisted> from_array(const Json& array) {
  if (array.size() != KEYS.size()) return std::nullopt;
  std::array<std::string, 4> values;
  for (std::size_t i = 0; i < KEYS.size(); ++i) {
    if (!array[i].is_string()) return std::nullopt;
    values[i] = array[i].get<std::string>();
  }
  return from_strings(values);
}

}  // namespace

std::filesystem::path settings_path() {
  constexpr const char* FILE_NAME = "kesto-receiver.json";
  auto executable = platform::executable_path();
  if (executable && executable->has_parent_path()) return executable->parent_path() / FILE_NAME;
  return FILE_NAME;
}

Persisted parse_settings(std::string_view bytes) {
  if (!is_valid_utf8(bytes) || bytes.starts_with("\xEF\xBB\xBF")) return {};
  // The parser keeps only the last of repeated keys, so repeats of the
  // top-level keys are caught while parsing.
  bool repeated_key = false;
  std::set<std::string> seen;
  auto watch_keys = [&](int depth, Json::parse_event_t event, Json& parsed) {
    if (event == Json::parse_event_t::key && depth == 1 && !seen.insert(parsed.get<std::string>()).second) {
      repeated_key = true;
    }
    return true;
  };
  const Json value = Json::parse(bytes, watch_keys, /*allow_exceptions=*/false);
  if (value.is_discarded() || repeated_key) return {};
  std::optional<Persisted> settings;
  if (value.is_object()) settings = from_object(value);
  if (value.is_array()) settings = from_array(value);
  return settings.value_or(Persisted{});
}

std::string format_settings(const Persisted& settings) {
  const std::array<const std::string*, 4> values = {&settings.dest, &settings.device_name, &settings.tol_url,
                                                    &settings.tol_email};
  std::string content = "{\n";
  for (std::size_t i = 0; i < KEYS.size(); ++i) {
    content += "  \"" + std::string(KEYS[i]) + "\": " + to_wire_json(Json(*values[i]));
    content += i + 1 < KEYS.size() ? ",\n" : "\n";
  }
  return content + "}";
}

Persisted load_settings(const std::filesystem::path& path) {
  auto bytes = platform::read_whole_file(path);
  if (!bytes) return {};
  return parse_settings(*bytes);
}

void write_settings(const Persisted& settings, const std::filesystem::path& path) {
  (void)platform::replace_file_atomically(path, format_settings(settings));
}

}  // namespace kesto
