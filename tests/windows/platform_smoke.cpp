// Checks the Windows side of src/platform. Built by scripts/check-windows.sh with
// the mingw-w64 cross compiler; run there when a Windows environment is at hand.
#include <windows.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/fs.h"
#include "platform/host.h"
#include "platform/mdns_browser.h"
#include "platform/mdns_responder.h"
#include "platform/net.h"
#include "platform/random.h"
#include "platform/signals.h"
#include "platform/standard_output.h"
#include "platform/terminal.h"
#include "platform/windows_dns_sd.h"
#include "platform/windows_text.h"
#include "transfer/temporary_file.h"

namespace {

using namespace kesto::platform;
namespace fs = std::filesystem;

// Both counters change only in check(); main() prints them and turns a failed count above zero
// into exit status 1.
int passed = 0;
int failed = 0;

// Counts one result and goes on after a failure, so a caller that needs the checked value must
// test it again and return or skip by itself. The text is built before the call even when the
// check passes, so building it must not read a value that may be missing.
void check(bool ok, const std::string& what) {
  if (ok) {
    ++passed;
  } else {
    ++failed;
    std::printf("FAILED: %s\n", what.c_str());
  }
}

// The UTF-16 table runs through both converters: the lenient one puts U+FFFD for a broken unit,
// the strict one gives no value at all. The later tables go the other way and test where a text
// may be cut.
void check_text_conversions() {
  struct Case {
    std::wstring_view utf16;
    std::string_view utf8;
    bool valid;
  };
  static constexpr Case cases[] = {
      {L"plain", "plain", true},
      {L"\u00e9t\u00e9", "\xC3\xA9t\xC3\xA9", true},
      {L"\xD83D\xDE00", "\xF0\x9F\x98\x80", true},           // surrogate pair
      {L"a\xD800z", "a\xEF\xBF\xBDz", false},                // lone high surrogate
      {L"a\xDC00", "a\xEF\xBF\xBD", false},                  // lone low surrogate
      {L"\xDE00\xD83D", "\xEF\xBF\xBD\xEF\xBF\xBD", false},  // pair in the wrong order
      {L"end\xD83D", "end\xEF\xBF\xBD", false},              // high surrogate cut off at the end
  };
  for (const Case& c : cases) {
    const std::string label = "utf16 -> utf8 of \"" + std::string(c.utf8) + "\"";
    check(utf8_from_utf16(c.utf16) == c.utf8, label);
    check(strict_utf8_from_utf16(c.utf16).has_value() == c.valid, "strict " + label);
    // Only valid rows go back, because a replaced unit is lost: the U+FFFD in the text would
    // return as U+FFFD and not as D800.
    if (c.valid)
      check(utf16_from_utf8(c.utf8) == c.utf16, "utf8 -> utf16 of \"" + std::string(c.utf8) + "\"");
  }
  // The literals are split because the b would be read as a further hex digit of the escape before
  // it.
  check(utf16_from_utf8("a\xFF"
                        "b") ==
            L"a\xFFFD"
            "b",
        "invalid UTF-8 byte becomes U+FFFD");

  struct Utf8Case {
    std::string_view utf8;
    std::wstring_view utf16;
    const char* why;
  };
  // Bad input gives one U+FFFD for each byte. The cut-off row shows it: E2 82 becomes two, where a
  // decoder that replaces the longest valid start as a whole would give one.
  static constexpr Utf8Case utf8_cases[] = {
      {"\xED\xA0\x80", L"\xFFFD\xFFFD\xFFFD", "an encoded surrogate: one U+FFFD per byte"},
      {"\xC0\xAF", L"\xFFFD\xFFFD", "an overlong form"},
      {"a\xE2\x82", L"a\xFFFD\xFFFD", "a sequence cut off at the end"},
      {"\xF0\x9F\x98\x80", L"\xD83D\xDE00", "a character beyond U+FFFF becomes a pair"},
      {"\xF4\x90\x80\x80", L"\xFFFD\xFFFD\xFFFD\xFFFD", "beyond U+10FFFF"},
  };
  for (const Utf8Case& c : utf8_cases)
    check(utf16_from_utf8(c.utf8) == c.utf16, std::string("utf8 -> utf16: ") + c.why);

  struct FitCase {
    std::wstring_view utf16;
    std::size_t room;
    std::size_t fits;
    const char* why;
  };
  // A cut may fall between two units but not inside a pair. With ab and a pair in room for 3, the
  // third unit is a high surrogate whose partner would not fit, so the length goes down to 2.
  static constexpr FitCase fit_cases[] = {
      {L"abc", 5, 3, "all fits"},
      {L"abc", 3, 3, "exactly fits"},
      {L"abcd", 3, 3, "cut between units"},
      {L"ab\xD83D\xDE00", 4, 4, "a pair that ends at the room's end"},
      {L"ab\xD83D\xDE00", 3, 2, "a pair that would be split is left out whole"},
      {L"\xD83D\xDE00\xD83D\xDE01", 3, 2, "the second pair of two"},
      {L"\xD83D\xDE00", 1, 0, "no room for the first pair"},
      {L"abc", 0, 0, "no room"},
  };
  for (const FitCase& c : fit_cases)
    check(utf16_fitting_length(c.utf16, c.room) == c.fits, std::string("utf16_fitting_length: ") + c.why);

  check(path_to_text(fs::path(L"C:\\d\xD800\\f.txt")) == "C:\\d\xEF\xBF\xBD\\f.txt", "path_to_text");
  check(path_from_text("C:\\d\xC3\xA9\\f.txt").native() == L"C:\\d\u00e9\\f.txt", "path_from_text");

  const std::string message = system_error_text(ERROR_FILE_NOT_FOUND);
  // System messages usually end in a line break, which has to be gone. The test for empty comes
  // first because back() needs at least one character.
  check(!message.empty() && message.find_first_of("\r\n") == std::string::npos && message.back() != ' ',
        "system error text is one trimmed line: \"" + message + "\"");
}

// The steps build on one another: the first file stays in place as the source of the refused
// renames, and the second is created, replaced and at last moved to third.txt. The first file must
// not exist at the start, or create_new fails and the rest is skipped.
void check_files(const fs::path& folder) {
  const fs::path first = folder / L"first \u00e9.txt";
  const fs::path second = folder / "second.txt";

  auto file = WriteFile::create_new(first);
  check(file.has_value(), "create_new");
  if (!file) return;
  check(file->write_all("hello ").has_value() && file->write_all("world").has_value(), "write_all");
  check(file->close().has_value() && !file->is_open(), "close");

  auto again = WriteFile::create_new(first);
  check(!again && again.error().already_exists, "create_new over an existing file is already_exists");

  // The limit counts bytes and is inclusive. The content has 11, so a limit of 11 reads it whole
  // and 10 is an error, not a shortened text.
  auto content = read_regular_file(first, 11);
  check(content && *content == "hello world", "read_regular_file");
  check(!read_regular_file(first, 10), "read_regular_file refuses a longer file");
  check(!read_regular_file(folder, 100), "read_regular_file refuses a folder");
  // NUL opens like a file on Windows but is a device, so opening it without an error is not enough
  // to go by.
  check(!read_regular_file("NUL", 100), "read_regular_file refuses a device");

  auto reader = ReadFile::open(first);
  check(reader && reader->size() == 11u, "ReadFile::size");

  check(replace_file_atomically(second, "old").has_value(), "replace_file_atomically creates");
  check(replace_file_atomically(second, "new").has_value(), "replace_file_atomically replaces");
  check(read_regular_file(second, 100) == "new", "replaced content");
  check(!fs::exists(folder / "second.txt.tmp"), "no temporary file left");

  auto taken = rename_no_replace(first, second);
  check(!taken && taken.error().already_exists, "rename_no_replace onto a taken name is already_exists");
  const fs::path taken_by_folder = folder / "taken";
  fs::create_directory(taken_by_folder);
  auto over_folder = WriteFile::create_new(taken_by_folder);
  check(!over_folder && over_folder.error().already_exists, "create_new over a folder is already_exists");
  auto onto_folder = rename_no_replace(first, taken_by_folder);
  check(!onto_folder && onto_folder.error().already_exists,
        "rename_no_replace onto a folder is already_exists");
  const fs::path third = folder / "third.txt";
  check(rename_no_replace(second, third).has_value() && fs::exists(third), "rename_no_replace");

  auto missing = read_regular_file(folder / "missing", 100);
  check(!missing && !missing.error().empty(), "read_regular_file of a missing file fails with text");

  auto space = free_space_bytes(folder);
  check(space && *space > 0, "free_space_bytes");
  auto missing_space = free_space_bytes(folder / "no such folder" / "deeper");
  check(!missing_space || *missing_space > 0, "free_space_bytes of a path not yet there names its volume");
  // The expected name ties this check to the build: the program has to be linked and run as
  // platform_smoke.exe.
  const auto executable = executable_path();
  check(executable && executable->is_absolute() && executable->filename() == "platform_smoke.exe" &&
            fs::exists(*executable),
        "executable_path: \"" + (executable ? path_to_text(*executable) : std::string()) + "\"");
}

// Names outside ASCII go to the system as UTF-16 and come back the same.
void check_wide_names(const fs::path& folder) {
  const std::string name =
      "Gr\xC3\xBC\xC3\x9F"
      "e \xE6\x97\xA5\xE6\x9C\xAC.txt";  // Grüße 日本.txt
  const fs::path path = folder / path_from_text(name);
  check(path.filename().native() == L"Gr\u00fc\u00dfe \u65e5\u672c.txt", "path_from_text of a wide name");
  auto file = WriteFile::create_new(path);
  check(file && file->write_all("wide").has_value() && file->close().has_value(), "create a wide name");
  check(read_regular_file(path, 100) == "wide", "read a wide name");
  // The listing shows what the volume really stored; a name mangled on the way in could still be
  // opened by the same mangling.
  bool listed = false;
  for (const auto& entry : fs::directory_iterator(folder))
    listed |= path_to_text(entry.path().filename()) == name;
  check(listed, "the folder lists the wide name as it was written");
  const fs::path renamed =
      folder / path_from_text("\xE6\x97\xA5\xE6\x9C\xAC \xF0\x9F\x93\xB7.txt");  // 日本 📷.txt
  check(rename_no_replace(path, renamed).has_value() && read_regular_file(renamed, 100) == "wide",
        "rename to a wide name with a surrogate pair");
  auto again = WriteFile::create_new(renamed);
  check(!again && again.error().already_exists, "create_new refuses the existing wide name");
}

// Cleared by check_mark_of_the_web() when the volume takes no mark and read by
// check_received_names(), so the marks have to be checked first.
bool streams_supported = true;

// The mark of the web: what browsers write for a download, and only that.
void check_mark_of_the_web(const fs::path& folder) {
  const fs::path path = folder / "downloaded.exe";
  auto file = WriteFile::create_new(path);
  check(file && file->write_all("MZ").has_value() && file->close().has_value(), "create a file to mark");
  auto marked = mark_as_from_network(path);
  if (!marked) {
    // Wine keeps no alternate data streams on its Unix folders.
    streams_supported = false;
    std::printf("note: no Zone.Identifier stream on this volume (%s); not checked\n", marked.error().c_str());
  } else {
    // A colon and a name after the path open an alternate data stream of the file on NTFS.
    // ZoneId=3 is the Internet zone.
    check(read_regular_file(path.native() + L":Zone.Identifier", 100) == "[ZoneTransfer]\r\nZoneId=3\r\n",
          "the Zone.Identifier stream says ZoneId=3");
    check(mark_as_from_network(path).has_value(), "marking twice");
    check(read_regular_file(path.native() + L":Zone.Identifier", 100) == "[ZoneTransfer]\r\nZoneId=3\r\n",
          "marking twice writes the stream once");
  }
  check(read_regular_file(path, 100) == "MZ", "the file's own content is untouched");
  // Where streams are not supported, a name with a colon might come out as a separate file; the
  // listing would show it.
  for (const auto& entry : fs::directory_iterator(folder))
    check(entry.path().filename() == "downloaded.exe",
          "beside the marked file: " + path_to_text(entry.path().filename()));
}

// A received file goes in under a temporary name and out under a name Windows
// stores as it is, marked.
void check_received_names(const fs::path& folder) {
  struct Case {
    const char* safe;
    const wchar_t* temporary;
    const wchar_t* stored;
  };
  // The order of rows matters, since files stay in the folder and a repeated name finds its first
  // choice taken. "con (2).txt" needs no underscore because its stem is no longer the device name.
  // Windows drops trailing dots and spaces, so "report. " is stored as "report", while in the
  // temporary name the .part ending keeps them from being last. The bytes C2 B9 are a superscript
  // one, which Windows also counts as a port number.
  static constexpr Case cases[] = {
      {"con.txt", L"_con.txt.part", L"_con.txt"},
      {"con.txt", L"_con.txt.part", L"con (2).txt"},
      {"NUL", L"_NUL.part", L"_NUL"},
      {"com1.log", L"_com1.log.part", L"_com1.log"},
      {"report. ", L"report. .part", L"report"},
      {"report. ", L"report. .part", L"report (2)"},
      {"lpt\xC2\xB9", L"_lpt\u00b9.part", L"_lpt\u00b9"},
  };
  for (const Case& c : cases) {
    auto temporary = kesto::TemporaryFile::create(folder, c.safe);
    check(temporary.has_value(), std::string("temporary file for ") + c.safe);
    if (!temporary) continue;
    check(temporary->path().filename().native() == c.temporary,
          "temporary name \"" + path_to_text(temporary->path().filename()) + "\"");
    check(temporary->file().write_all("content").has_value(), std::string("write ") + c.safe);
    auto stored = temporary->commit(folder, c.safe);
    check(stored && stored->filename().native() == c.stored,
          std::string("stored ") + c.safe + " as \"" +
              (stored ? path_to_text(stored->filename()) : stored.error()) + "\"");
    if (!stored) continue;
    check(read_regular_file(*stored, 100) == "content", std::string("content of ") + c.safe);
    if (streams_supported) {
      check(
          read_regular_file(stored->native() + L":Zone.Identifier", 100) == "[ZoneTransfer]\r\nZoneId=3\r\n",
          std::string("the mark moved with ") + c.safe);
    }
  }
  // Nothing went to a device and nothing is left under a temporary name.
  // Nor a file that stands in for a stream on a volume without streams.
  for (const auto& entry : fs::directory_iterator(folder)) {
    const std::string left = path_to_text(entry.path().filename());
    check(entry.path().extension() != ".part" && left.find("Zone.Identifier") == std::string::npos,
          "left behind: " + left);
  }
}

void check_host() {
  auto name = host_name();
  check(name && !name->empty(), "host_name");

  ::SetEnvironmentVariableW(L"KESTO_SMOKE", L"v\u00e9");
  check(environment_variable("KESTO_SMOKE") == "v\xC3\xA9", "environment_variable");
  ::SetEnvironmentVariableW(L"KESTO_SMOKE", L"");
  // SetEnvironmentVariableW keeps an empty string as a value and removes the variable only for a
  // null pointer, so empty and unset must give different answers.
  check(environment_variable("KESTO_SMOKE") == "", "empty environment variable");
  ::SetEnvironmentVariableW(L"KESTO_SMOKE", L"bad\xD800");
  check(!environment_variable("KESTO_SMOKE"), "environment variable with a lone surrogate");
  ::SetEnvironmentVariableW(L"KESTO_SMOKE", nullptr);
  check(!environment_variable("KESTO_SMOKE"), "unset environment variable");
  (void)first_hardware_address();

  std::array<std::uint8_t, 32> a{};
  std::array<std::uint8_t, 32> b{};
  // Two fills of 32 bytes agree by chance once in 2^256, so equal arrays mean the fill did nothing
  // or repeated itself.
  check(fill_random(a).has_value() && fill_random(b).has_value() && a != b, "fill_random");
  // Random bytes hold one zero in 256, about 4096 in 1,048,576, and the limit of 8192 is twice
  // that. The spread is only about 64, so a good fill stays well below it, but a buffer with some
  // 4200 bytes left unfilled does not.
  std::vector<std::uint8_t> large(1 << 20);
  check(fill_random(large).has_value() && std::count(large.begin(), large.end(), std::uint8_t{0}) <
                                              static_cast<std::ptrdiff_t>(large.size() / 128),
        "fill_random of 1 MiB");
}

// Without a console to read from, asking for a secret gives nothing at once.
void check_secret_prompt() {
  // Standard input belongs to the whole process, so it is saved and put back before the NUL handle
  // is closed; otherwise later reads would use a closed handle.
  const HANDLE saved = ::GetStdHandle(STD_INPUT_HANDLE);
  const HANDLE nul = ::CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                   OPEN_EXISTING, 0, nullptr);
  ::SetStdHandle(STD_INPUT_HANDLE, nul);
  check(!read_secret_line("smoke password: "), "read_secret_line without a console");
  ::SetStdHandle(STD_INPUT_HANDLE, saved);
  if (nul != INVALID_HANDLE_VALUE) ::CloseHandle(nul);
}

void check_sockets() {
  ensure_sockets_ready();
  auto listener = listen_tcp(0, 8);
  check(listener.has_value(), "listen_tcp");
  if (!listener) return;
  const std::string local = listener->local_address().value_or("");
  const auto port = static_cast<std::uint16_t>(std::stoi(local.substr(local.rfind(':') + 1)));
  check(local.starts_with("0.0.0.0:") && port != 0, "listener address \"" + local + "\"");
  // On Windows SO_REUSEADDR lets another socket bind a port that is in use, so the listener must
  // not be opened in a way that allows this.
  check(!listen_tcp(port, 8), "a second listener cannot take the port");

  // One thread can do both ends: the system completes the connection into the listener's backlog,
  // so connect_tcp can return before anything is accepted.
  auto client = connect_tcp("127.0.0.1", port);
  auto server = accept_connection(*listener);
  check(client && server, "connect_tcp and accept_connection");
  if (!client || !server) return;
  check(server->socket.set_no_delay().has_value(), "set_no_delay");
  check(server->peer == client->local_address(), "accepted peer \"" + server->peer + "\"");

  check(client->send_all("ping456789").has_value(), "send_all");
  char buffer[16] = {};
  std::string received;
  // TCP keeps the order of bytes but not the borders of a send, so the ten bytes may come in
  // several pieces. An error or an early end leaves the loop, and the comparison below then fails.
  while (received.size() < 10) {
    auto got = server->socket.receive_some(buffer);
    if (!got || *got == 0) break;
    received.append(buffer, *got);
  }
  check(received == "ping456789", "received \"" + received + "\"");

  client->close();
  check(server->socket.receive_some(buffer) == 0u, "receive after the peer closed is the end of the stream");
  check(!client->is_open(), "Socket::close");
  (void)discover_local_ip();
}

// Windows counts a name in UTF-16 units, so a name of 2-byte characters may be
// twice as long in bytes as on POSIX, and a surrogate pair counts twice.
void check_file_name_fits() {
  auto repeat = [](std::string_view piece, int times) {
    std::string text;
    for (int i = 0; i < times; ++i) text += piece;
    return text;
  };
  check(file_name_fits(repeat("a", 255)) && !file_name_fits(repeat("a", 256)), "file_name_fits: ASCII");
  check(file_name_fits(repeat("\xC3\xA9", 255)) && !file_name_fits(repeat("\xC3\xA9", 256)),
        "file_name_fits: 2-byte characters count once");
  // 127 pairs are 254 units and the a makes 255; 128 pairs are 256, one too many.
  check(file_name_fits(repeat("\xF0\x9F\x98\x80", 127) + "a") &&
            !file_name_fits(repeat("\xF0\x9F\x98\x80", 128)),
        "file_name_fits: a surrogate pair counts twice");
}

// The system's DNS-SD calls are looked up when the program runs. Where they are
// missing (Wine, Windows before 10), starting the responder and browsing fail
// with a line of text instead of crashing; where they exist, a registration is
// made and withdrawn, and the withdrawal never outlives what its completions use.
ServiceRecord smoke_record() {
  // The instance, type and domain join to the full name Smoke._duvivaduz._tcp.local., which the
  // notice check in check_dns_sd_lifetime() expects word for word, so the two have to change
  // together.
  ServiceRecord record;
  record.instance = "Smoke";
  record.type = "_duvivaduz._tcp";
  record.domain = "local.";
  record.host = "Smoke.local.";
  record.port = 5960;
  record.txt = {{"v", "1"}, {"proto", "ktp"}, {"name", "Smoke"}};
  return record;
}

void check_dns_sd() {
  std::mutex lock;
  std::vector<std::string> notices;
  // The notice may come from a system thread, hence the lock. The mutex and the list are declared
  // before the responder, so they are destroyed after it.
  auto responder = start_mdns_responder("Smoke", [&](const std::string& line) {
    std::lock_guard guard(lock);
    notices.push_back(line);
  });
  if (!responder) {
    std::printf("note: %s\n", responder.error().c_str());
    check(responder.error().find("DnsService") != std::string::npos,
          "a missing DNS-SD service is named: \"" + responder.error() + "\"");
    auto browsed = browse_services("_duvivaduz._tcp", "local.", std::chrono::milliseconds(50));
    check(!browsed && browsed.error().starts_with("cannot browse for _duvivaduz._tcp: "),
          "browsing without the DNS-SD service fails with a line of text");
    return;
  }
  const ServiceRecord record = smoke_record();
  check((*responder)->register_service(record).has_value(), "register_service");
  (*responder)->unregister_service(record.full_name());
  // Registered and withdrawn at once, then again and dropped with the responder.
  check((*responder)->register_service(record).has_value(), "register_service again");
  // The result holds a pointer to the responder, and the arrow reaches that pointer, so this drops
  // the responder itself and leaves the result in place.
  responder->reset();
  check(browse_services("_duvivaduz._tcp", "local.", std::chrono::milliseconds(200)).has_value(),
        "browse_services");
}

// A stand-in for the system's DNS-SD calls: requests are accepted and their
// completions come only when the test delivers them, as late as it likes.
namespace fake_dns_sd {

std::set<PDNS_SERVICE_INSTANCE> alive;  // constructed and not yet freed
int bad_frees = 0;                      // frees of what was never constructed, or twice
// Set by both register_service() and deregister_service(); the test takes its request from here to
// complete it later.
PDNS_SERVICE_REGISTER_REQUEST last_request = nullptr;
// This status and the switch below are shared by all blocks of the test, so a block that changes
// one has to set it back.
DWORD register_status = DNS_REQUEST_PENDING;
bool deregister_completes_at_once = false;

PDNS_SERVICE_INSTANCE WINAPI construct(PCWSTR, PCWSTR, PIP4_ADDRESS, PIP6_ADDRESS, WORD, WORD, WORD, DWORD,
                                       PCWSTR*, PCWSTR*) {
  auto* instance = new DNS_SERVICE_INSTANCE{};
  alive.insert(instance);
  return instance;
}

VOID WINAPI free_instance(PDNS_SERVICE_INSTANCE instance) {
  // erase() returns 0 for an unknown or already freed pointer. Deleting it then would be undefined
  // behaviour, so it is only counted.
  if (alive.erase(instance) == 0) {
    ++bad_frees;
    return;
  }
  delete instance;
}

void complete(PDNS_SERVICE_REGISTER_REQUEST request) {
  request->pRegisterCompletionCallback(ERROR_SUCCESS, request->pQueryContext, nullptr);
}

DWORD WINAPI register_service(PDNS_SERVICE_REGISTER_REQUEST request, PDNS_SERVICE_CANCEL) {
  last_request = request;
  return register_status;
}

DWORD WINAPI deregister_service(PDNS_SERVICE_REGISTER_REQUEST request, PDNS_SERVICE_CANCEL) {
  last_request = request;
  // Before the call returns, as a system thread may well do.
  if (deregister_completes_at_once) complete(request);
  // Pending is returned even if the completion has already run, so the caller must not take it to
  // mean that the request is still there to use.
  return DNS_REQUEST_PENDING;
}

DnsSdApi api() {
  DnsSdApi calls;
  calls.construct_instance = &construct;
  calls.free_instance = &free_instance;
  calls.register_service = &register_service;
  calls.deregister_service = &deregister_service;
  return calls;
}

}  // namespace fake_dns_sd

// A registration lives until its last completion, however late that comes and
// in whichever order, and no notice comes once it is being withdrawn.
void check_dns_sd_lifetime() {
  namespace fake = fake_dns_sd;
  const DnsSdApi api = fake::api();
  std::mutex lock;
  std::vector<std::string> notices;
  auto notice = [&](const std::string& line) {
    std::lock_guard guard(lock);
    notices.push_back(line);
  };
  auto notice_count = [&] {
    std::lock_guard guard(lock);
    return notices.size();
  };
  const ServiceRecord record = smoke_record();

  {
    // Withdrawn before either completion: both come after the wait gave up, the
    // registration's own last of all.
    auto responder = make_dns_sd_responder(api, notice);
    check(responder->register_service(record).has_value(), "fake: register");
    // One pointer delivers both completions, so the request has to stay valid until the second.
    // The count of live instances is 1 after the withdrawal, 1 after the first completion and 0
    // after the last.
    const PDNS_SERVICE_REGISTER_REQUEST request = fake::last_request;
    responder->unregister_service(record.full_name());
    check(fake::alive.size() == 1,
          "fake: the instance outlives a withdrawal whose completions have not come");
    fake::complete(request);
    check(notice_count() == 0, "fake: a registration completing after the withdrawal gives no notice");
    check(fake::alive.size() == 1, "fake: the instance waits for the second completion");
    fake::complete(request);
    check(fake::alive.empty(), "fake: the last completion frees the registration");
  }
  {
    // Established, then withdrawn with a completion that comes at once.
    fake::deregister_completes_at_once = true;
    // The withdrawal completes on the calling thread, inside deregister_service(). A responder
    // that held a plain mutex over that call and took it again in the completion would hang here.
    auto responder = make_dns_sd_responder(api, notice);
    check(responder->register_service(record).has_value(), "fake: register");
    fake::complete(fake::last_request);
    check(notice_count() == 1 && notices.back() ==
                                     "Advertised as Smoke._duvivaduz._tcp.local. on host "
                                     "Smoke.local. by the Windows DNS-SD service",
          "fake: notice of the registration");
    responder->unregister_service(record.full_name());
    check(fake::alive.empty(), "fake: a withdrawal that completed frees the registration at once");
    // Set back for the last block, where the withdrawal has to stay open after the responder is
    // gone.
    fake::deregister_completes_at_once = false;
  }
  {
    // Refused at once: no completion comes, nothing stays.
    fake::register_status = ERROR_ACCESS_DENIED;
    auto responder = make_dns_sd_responder(api, notice);
    auto registered = responder->register_service(record);
    // ERROR_ACCESS_DENIED is 5. No completion follows a refusal, so the instance has to be freed
    // on the failing path itself.
    check(!registered && registered.error() == "cannot register the service: error 5",
          "fake: a refused registration fails with its status");
    check(fake::alive.empty(), "fake: a refused registration leaves nothing");
    fake::register_status = DNS_REQUEST_PENDING;
  }
  {
    // Dropped with the responder while both completions are still to come.
    auto responder = make_dns_sd_responder(api, notice);
    check(responder->register_service(record).has_value(), "fake: register");
    // Kept aside because dropping the responder sends the withdrawal, which writes last_request
    // again.
    const PDNS_SERVICE_REGISTER_REQUEST request = fake::last_request;
    responder.reset();
    check(fake::alive.size() == 1, "fake: the instance outlives the responder");
    fake::complete(request);
    fake::complete(request);
    check(fake::alive.empty(), "fake: freed by the last completion after the responder went");
  }
  check(fake::bad_frees == 0, "fake: every instance freed once");
  // Only the block with the established registration gives a notice; the withdrawn, refused and
  // dropped ones give none.
  check(notice_count() == 1, "fake: one notice in all");
}

}  // namespace

int main() {
  prepare_termination_wait();
  // The process id keeps two runs at the same time out of each other's files.
  const fs::path folder =
      fs::temp_directory_path() / ("kesto-smoke-" + std::to_string(::GetCurrentProcessId()));
  fs::create_directories(folder);
  check_text_conversions();
  check_files(folder);
  const fs::path wide = folder / "wide";
  const fs::path marks = folder / "marks";
  const fs::path received = folder / "received";
  // check_mark_of_the_web() and check_received_names() look at every entry of their folder, so
  // each has one of its own.
  for (const auto& sub : {wide, marks, received}) fs::create_directories(sub);
  check_wide_names(wide);
  check_mark_of_the_web(marks);
  check_received_names(received);
  check_host();
  check_secret_prompt();
  check(write_standard_output("note: standard output takes UTF-8: Gr\xC3\xBC\xC3\x9F"
                              "e \xE6\x97\xA5\xE6\x9C\xAC\n")
            .has_value(),
        "write_standard_output");
  check_sockets();
  check_file_name_fits();
  check_dns_sd();
  check_dns_sd_lifetime();
  std::error_code ignored;
  fs::remove_all(folder, ignored);
  std::printf("%d passed, %d failed\n", passed, failed);
  return failed == 0 ? 0 : 1;
}
