#include "app/settings.h"

#include <algorithm>
#include <array>
#include <exception>
#include <optional>

#include "common/utf8.h"
#include "platform/fs.h"
#include "platform/user_folders.h"
#include "transfer/wire_json.h"

namespace kesto {

namespace {

constexpr std::array<std::string_view, 4> KEYS = {"dest", "device_name", "tol_url", "tol_email"};

bool is_number_char(char c) {
  return (c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E';
}

// -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?
bool is_json_number(std::string_view text) {
  std::size_t i = 0;
  auto digits = [&] {
    const std::size_t start = i;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
    return i > start;
  };
  if (i < text.size() && text[i] == '-') ++i;
  if (i < text.size() && text[i] == '0') {
    ++i;
  } else if (!digits()) {
    return false;
  }
  if (i < text.size() && text[i] == '.') {
    ++i;
    if (!digits()) return false;
  }
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    if (!digits()) return false;
  }
  return i == text.size();
}

// The same text with every well-formed number outside strings written as 0. No setting is a number,
// and the JSON reader stops at a number beyond a double's range (an extra member may hold one).
// A run of number characters that is not one well-formed number is left as it is: the reader
// rejects it just as before, so the text is valid JSON exactly when the original is.
std::string neutralize_numbers(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool in_string = false;
  for (std::size_t i = 0; i < text.size();) {
    const char c = text[i];
    if (in_string) {
      // Escapes are two bytes at least; the reader checks the rest. UTF-8 continuation bytes
      // never look like a quotation mark or a backslash.
      const std::size_t length = c == '\\' && i + 1 < text.size() ? 2 : 1;
      if (c == '"') in_string = false;
      out.append(text.substr(i, length));
      i += length;
    } else if (c == '-' || (c >= '0' && c <= '9')) {
      std::size_t end = i;
      while (end < text.size() && is_number_char(text[end])) ++end;
      const std::string_view run = text.substr(i, end - i);
      if (is_json_number(run)) {
        out += '0';
      } else {
        out.append(run);
      }
      i = end;
    } else {
      if (c == '"') in_string = true;
      out += c;
      ++i;
    }
  }
  return out;
}

// Collects the four settings from the reader's events without building the document: only
// the top-level members are looked at, everything deeper is counted and skipped.
class SettingsCollector : public nlohmann::json_sax<Json> {
 public:
  std::optional<Persisted> result() const {
    if (root_ == Root::Object && std::ranges::all_of(seen_, [](bool seen) { return seen; })) {
      return Persisted{values_[0], values_[1], values_[2], values_[3]};
    }
    if (root_ == Root::Array && elements_ == KEYS.size()) {
      return Persisted{values_[0], values_[1], values_[2], values_[3]};
    }
    return std::nullopt;
  }

  bool null() override { return other_value(); }
  bool boolean(bool) override { return other_value(); }
  bool number_integer(number_integer_t) override { return other_value(); }
  bool number_unsigned(number_unsigned_t) override { return other_value(); }
  bool number_float(number_float_t, const string_t&) override { return other_value(); }
  bool binary(binary_t&) override { return other_value(); }

  bool string(string_t& value) override {
    if (depth_ != 1) return depth_ > 1;  // a text alone is not a settings file
    if (root_ == Root::Array) {
      if (elements_ == KEYS.size()) return false;
      values_[elements_++] = value;
    } else if (current_) {
      values_[*current_] = value;
    }
    return true;
  }

  bool start_object(std::size_t) override { return open(Root::Object); }
  bool start_array(std::size_t) override { return open(Root::Array); }
  bool end_object() override { return close(); }
  bool end_array() override { return close(); }

  bool key(string_t& name) override {
    if (depth_ != 1) return true;
    current_.reset();
    const auto found = std::ranges::find(KEYS, name);
    if (found == KEYS.end()) return true;  // other members are skipped, repeated or not
    const auto index = static_cast<std::size_t>(found - KEYS.begin());
    if (seen_[index]) return false;
    seen_[index] = true;
    current_ = index;
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const Json::exception&) override { return false; }

 private:
  enum class Root { None, Object, Array };

  // A value that is not a text: fine inside a skipped member, never as a setting.
  bool other_value() const {
    if (depth_ != 1) return depth_ > 1;
    return root_ == Root::Object && !current_;
  }

  bool open(Root kind) {
    if (depth_ == 0) {
      root_ = kind;
    } else if (depth_ == 1 && !other_value()) {
      return false;
    }
    ++depth_;
    return true;
  }

  bool close() {
    --depth_;
    return true;
  }

  Root root_ = Root::None;
  std::size_t depth_ = 0;
  std::array<std::string, 4> values_{};
  std::array<bool, 4> seen_{};
  std::size_t elements_ = 0;
  std::optional<std::size_t> current_{};  // the setting whose value comes next
};

}  // namespace

std::filesystem::path choose_settings_path(const SettingsPlaces& places) {
  constexpr const char* FILE_NAME = "kesto-receiver.json";
  const bool portable =
      places.executable_folder && places.executable_folder_writable && !places.executable_folder_is_installed;
  if (portable) return *places.executable_folder / FILE_NAME;
  if (places.user_config_folder) return *places.user_config_folder / "kesto-receiver" / FILE_NAME;
  if (places.executable_folder && !places.executable_folder_is_installed)
    return *places.executable_folder / FILE_NAME;
  return FILE_NAME;
}

std::filesystem::path settings_path() {
  SettingsPlaces places;
  if (auto executable = platform::executable_path(); executable && executable->has_parent_path()) {
    places.executable_folder = executable->parent_path();
    places.executable_folder_writable = platform::folder_is_writable(*places.executable_folder);
#ifdef KESTO_INSTALL_BINDIR
    places.executable_folder_is_installed =
        *places.executable_folder == std::filesystem::path(KESTO_INSTALL_BINDIR);
#endif
  }
  places.user_config_folder = platform::user_config_folder();
  return choose_settings_path(places);
}

Persisted parse_settings(std::string_view bytes) {
  // The reader would skip a byte-order mark; NUL is never part of a usable file.
  if (!is_valid_utf8(bytes) || bytes.starts_with("\xEF\xBB\xBF") || bytes.find('\0') != bytes.npos) return {};
  try {
    SettingsCollector collector;
    // Strict: only whitespace may follow the value. The reader keeps its own stack of open
    // containers, so deep nesting costs heap, not call stack.
    if (!Json::sax_parse(neutralize_numbers(bytes), &collector, Json::input_format_t::json,
                         /*strict=*/true)) {
      return {};
    }
    return collector.result().value_or(Persisted{});
  } catch (const std::exception&) {
    // Out of memory or anything else the reader throws: the file is unusable like any other.
    return {};
  }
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
  auto bytes = platform::read_regular_file(path, SETTINGS_FILE_MAX_BYTES);
  if (!bytes) return {};
  return parse_settings(*bytes);
}

void write_settings(const Persisted& settings, const std::filesystem::path& path) {
  if (path.has_parent_path() && !platform::create_private_folders(path.parent_path())) return;
  (void)platform::replace_file_atomically(path, format_settings(settings));
}

}  // namespace kesto
