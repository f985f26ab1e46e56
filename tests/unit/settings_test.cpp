/*
 * Checks the receiver's four settings as JSON text, as a file on disk and as start values when a
 * text is blank. Parsing is all or nothing: it gives the four values or a blank Persisted, so the
 * tests compare whole records. Paths whose reading might never end go through load_in_child, which
 * answers nullopt when no result comes in time, and NotFiles supplies such paths; both have a
 * Windows and a POSIX version with the same interface. Further tests pin down where the file lives
 * and which folders saving creates.
 */
#include "app/settings.h"

#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>
#else
#include <poll.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <chrono>
#include <csignal>
#include <functional>
#include <optional>
#include <ostream>

#include "app/receiver_app.h"
#include "platform/fs.h"
#include "platform/user_folders.h"
#include "support/scoped_env.h"
#include "support/small_stack.h"
#include "support/symlink.h"
#include "support/temp_dir.h"

namespace kesto {

// Failures show the four texts rather than the record's bytes.
void PrintTo(const Persisted& settings, std::ostream* out) {
  *out << "{dest: \"" << settings.dest << "\", device_name: \"" << settings.device_name << "\", tol_url: \""
       << settings.tol_url << "\", tol_email: \"" << settings.tol_email << "\"}";
}

namespace {

using testing::ScopedEnv;
using testing::TempDir;

// All four texts are filled in, so a failed load, which gives a blank record, can't pass for this
// one.
const Persisted STORED{"/home/ann/KESTO", "Studio", "https://tolvar.test", "ann@example.test"};

TEST(Settings, FileLayout) {
  // Pins the exact bytes: key order, two-space indent, no newline at the end. One backslash in the
  // path becomes two in the file, which this literal has to spell as four; the apostrophe stays as
  // it is.
  EXPECT_EQ(format_settings(Persisted{"C:\\Users\\ann\\KESTO", "Ann's \"PC\"", "https://t", ""}),
            "{\n"
            "  \"dest\": \"C:\\\\Users\\\\ann\\\\KESTO\",\n"
            "  \"device_name\": \"Ann's \\\"PC\\\"\",\n"
            "  \"tol_url\": \"https://t\",\n"
            "  \"tol_email\": \"\"\n"
            "}");
}

TEST(Settings, RoundTrip) {
  // Each text strains the escaping in its own way: a two-byte UTF-8 letter and the control
  // character 1, then a tab and quotes. The empty e-mail must come back as an empty text and not
  // count as a missing key.
  const Persisted odd{"/b\xC3\xBCro/\x01", "tab\there \"quoted\"", "https://x/y", ""};
  EXPECT_EQ(parse_settings(format_settings(odd)), odd);
  EXPECT_EQ(parse_settings(format_settings(STORED)), STORED);
}

TEST(Settings, WhatMakesAFileUnusable) {
  // Left without its braces so that a case can add members, or a stray byte, before the object
  // closes.
  const std::string four = R"("dest":"d","device_name":"n","tol_url":"u","tol_email":"e")";
  const Persisted values{"d", "n", "u", "e"};
  const Persisted blank{};
  struct Case {
    std::string content;
    Persisted expected;
    const char* why;
  };
  // The rows expecting a filled record come first, the blank ones after. A double ends near
  // 1.8e308, so 1e400 overflows it, yet it is a well-formed number: harmless in a member that is
  // skipped, but no text when it stands for a setting. The NUL bytes are added as std::string(1,
  // '\0') because a plain literal would be cut off at the NUL when converted to a string.
  const Case cases[] = {
      {"{" + four + "}", values, "the four keys"},
      {" \r\n\t{" + four + "}\n\n", values, "surrounding whitespace"},
      {"{" + four + R"(,"extra":5,"more":{"x":[1]}})", values, "other members are skipped"},
      {R"(["d","n","u","e"])", values, "an array of four strings"},
      {"{" + four + R"(,"x":1e400})", values, "an extra number beyond a double's range"},
      {"{" + four + R"(,"x":[-1E309,123456789012345678901234567890]})", values, "huge numbers deeper down"},
      {"{" + four + R"(,"x":-0.5e+3,"y":0,"z":-0})", values, "every part of a number"},
      {"{" + four + R"(,"x":1,"x":2})", values, "a repeated key that is no setting"},
      {"{" + four + R"(,"x":{"a":1,"a":2}})", values, "a repeat inside another member's value"},
      {"{" + four + R"(,"x":true,"y":false,"z":null})", values, "literals in other members"},
      {R"({"dest":"a\"1e400\\","device_name":"-1","tol_url":"u","tol_email":"e","x":1e400})",
       Persisted{"a\"1e400\\", "-1", "u", "e"}, "numbers inside texts stay as they are"},
      {R"({"dest":"c:\\","device_name":"\u00e9","tol_url":"u","tol_email":""})",
       Persisted{"c:\\", "\xC3\xA9", "u", ""}, "escapes"},
      {"\xEF\xBB\xBF{" + four + "}", blank, "byte-order mark"},
      {"{" + four + "}x", blank, "trailing characters"},
      {"{" + four + "}{}", blank, "a second value"},
      {"{" + four + R"(,"dest":"d"})", blank, "a repeated key"},
      {"{" + four + R"(,"tol_email":5})", blank, "a repeated key with another kind of value"},
      {R"({"dest":"d","device_name":null,"tol_url":"u","tol_email":"e"})", blank, "null is not a string"},
      {R"({"dest":"d","device_name":"n","tol_url":"u"})", blank, "a missing key"},
      {R"({"dest":"d","device_name":"n","tol_url":"u","tol_email":5})", blank, "a number"},
      {R"({"dest":"d","device_name":"n","tol_url":"u","tol_email":1e400})", blank, "a huge number"},
      {R"({"dest":"d","device_name":"n","tol_url":"u","tol_email":["e"]})", blank, "an array"},
      {R"({"dest":"d","device_name":"n","tol_url":"u","tol_email":{}})", blank, "an object"},
      {R"(["d","n","u"])", blank, "an array of three"},
      {R"(["d","n","u","e","f"])", blank, "an array of five"},
      {R"(["d","n","u",4])", blank, "an array with a number"},
      {R"(["d","n","u",1e400])", blank, "an array with a huge number"},
      {R"(["d","n","u",["e"]])", blank, "an array with an array"},
      {"\"text\"", blank, "not an object"},
      {"1e400", blank, "a huge number alone"},
      {"null", blank, "null alone"},
      {"{\"dest\":\"\xFF\"}", blank, "not UTF-8"},
      {"", blank, "empty"},
      {"{" + four + "}" + std::string(1, '\0'), blank, "NUL after the value"},
      {"{" + four + std::string(1, '\0') + "}", blank, "NUL between members"},
      {"{\"dest\":\"d" + std::string(1, '\0') + R"(","device_name":"n","tol_url":"u","tol_email":"e"})",
       blank, "NUL in a text"},
      {"{" + four + R"(,"x":01})", blank, "a leading zero"},
      {"{" + four + R"(,"x":1.})", blank, "no digit after the point"},
      {"{" + four + R"(,"x":.5})", blank, "no digit before the point"},
      {"{" + four + R"(,"x":1e})", blank, "no exponent digits"},
      {"{" + four + R"(,"x":+1})", blank, "a plus sign"},
      {"{" + four + R"(,"x":-})", blank, "a minus sign alone"},
      {"{" + four + R"(,"x":1-2})", blank, "two numbers run together"},
      {"{" + four + R"(,"x":1e400 1})", blank, "two numbers apart"},
      {"{" + four + R"(,"x":true1})", blank, "a literal run into a number"},
      {"{" + four + R"(,"x":[1,]})", blank, "a trailing comma deeper down"},
      {"{" + four + R"(,"x":"open})", blank, "a text that never ends"},
      {"{" + four + R"(,"x":[[[]]})", blank, "brackets that do not close"},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_settings(c.content), c.expected) << c.why;
}

// A parser that called itself for each bracket would need up to 200,000 nested calls here and run
// out of the small stack, so nesting has to be tracked outside the call stack.
TEST(Settings, DeepNestingIsReadWithoutRecursion) {
  const std::string four = R"("dest":"d","device_name":"n","tol_url":"u","tol_email":"e")";
  constexpr std::size_t DEPTH = 200'000;
  std::string arrays = std::string(DEPTH, '[') + std::string(DEPTH, ']');
  std::string objects;
  // Each round opens one more object, 50,000 in all; the innermost holds the number 1, and the
  // same count of braces closes them.
  for (std::size_t i = 0; i < DEPTH / 4; ++i) objects += R"({"a":)";
  objects += "1" + std::string(DEPTH / 4, '}');
  testing::run_with_small_stack([&] {
    EXPECT_EQ(parse_settings("{" + four + ",\"x\":" + arrays + "}"), (Persisted{"d", "n", "u", "e"}));
    EXPECT_EQ(parse_settings("{" + four + ",\"x\":" + objects + "}"), (Persisted{"d", "n", "u", "e"}));
    // Well-formed, but its only element is another array and not one of four strings, so the
    // result is blank.
    EXPECT_EQ(parse_settings(arrays), Persisted{}) << "deep, and not a settings file";
    EXPECT_EQ(parse_settings("{" + four + ",\"x\":" + std::string(DEPTH, '[') + "}"), Persisted{})
        << "deep and never closed";
  });
}

#ifdef _WIN32
// load_settings on a thread of its own: a read that never ends fails the test instead of hanging it
// (the thread is left behind, blocked, until the test program ends).
std::optional<Persisted> load_in_child(const std::filesystem::path& path) {
  // Carries the path into the thread and the result back out.
  struct Load {
    std::filesystem::path path;
    Persisted settings;
  };
  // On the heap because the thread may still be using it after this function has given up and
  // returned.
  auto* load = new Load{path, {}};
  const HANDLE thread = ::CreateThread(
      nullptr, 0,
      [](void* argument) -> DWORD {
        auto* running = static_cast<Load*>(argument);
        running->settings = load_settings(running->path);
        return 0;
      },
      load, 0, nullptr);
  if (thread == nullptr) return std::nullopt;
  // Waits at most 20 seconds. Closing the handle afterwards doesn't stop the thread; it only gives
  // up this function's hold on it.
  const bool finished = ::WaitForSingleObject(thread, 20'000) == WAIT_OBJECT_0;
  ::CloseHandle(thread);
  // The thread may still write to load, so it must not be freed on this path.
  if (!finished) return std::nullopt;
  const Persisted settings = load->settings;
  delete load;
  return settings;
}

// What stands for a file but is none: a named pipe with a server waiting, and the null device.
class NotFiles {
 public:
  // The folder's own name becomes part of the pipe's name, which keeps tests with different
  // folders apart. The server end stays open but never writes, so a client can connect and then
  // wait for bytes without end.
  explicit NotFiles(const std::filesystem::path& in)
      : pipe_path_(L"\\\\.\\pipe\\kesto-settings-" + in.filename().wstring()),
        pipe_(::CreateNamedPipeW(pipe_path_.c_str(), PIPE_ACCESS_DUPLEX, PIPE_TYPE_BYTE, 4, 4096, 4096, 0,
                                 nullptr)) {}
  ~NotFiles() { ::CloseHandle(pipe_); }
  // A copy would close the same handle a second time.
  NotFiles(const NotFiles&) = delete;
  NotFiles& operator=(const NotFiles&) = delete;
  // CreateNamedPipeW reports failure as INVALID_HANDLE_VALUE, not as null.
  bool ready() const { return pipe_ != INVALID_HANDLE_VALUE; }
  std::filesystem::path fifo() const { return pipe_path_; }
  std::filesystem::path device() const { return L"\\\\.\\NUL"; }

 private:
  // Must stay declared before pipe_: members are initialized in this order, and creating the pipe
  // uses the path.
  std::filesystem::path pipe_path_;
  HANDLE pipe_;
};
#else
// load_settings in a child process: a read that never ends fails the test instead of hanging it.
std::optional<Persisted> load_in_child(const std::filesystem::path& path) {
  // The child's result comes back through this pipe as settings text, since a forked child's
  // memory is not shared with the parent.
  int pipe_ends[2];
  if (::pipe(pipe_ends) != 0) return std::nullopt;
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(pipe_ends[0]);
    // Not under a sanitizer, whose shadow memory alone reserves far more address space than this.
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    // A read that runs on (a device that never ends) fails here instead of filling the machine's memory.
    const rlimit memory{std::size_t{2} << 30, std::size_t{2} << 30};
    ::setrlimit(RLIMIT_AS, &memory);
#endif
    const std::string content = format_settings(load_settings(path));
    // Exit code 0 means the whole text was written. Leaving with _exit skips the exit handlers and
    // the buffered output that the child inherited from the test program.
    const ssize_t written = ::write(pipe_ends[1], content.data(), content.size());
    ::_exit(written == static_cast<ssize_t>(content.size()) ? 0 : 1);
  }
  ::close(pipe_ends[1]);
  std::string content;
  // Becomes true when the read ends. With the parent's own write end closed, that happens as soon
  // as the child exits.
  bool finished = false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!finished && std::chrono::steady_clock::now() < deadline) {
    pollfd ready{pipe_ends[0], POLLIN, 0};
    // Waiting in steps of 100 ms lets the loop look at the deadline even while the child stays
    // silent. A timeout or an interrupted poll just goes round again.
    if (::poll(&ready, 1, 100) <= 0) continue;
    char buffer[4096];
    const ssize_t got = ::read(pipe_ends[0], buffer, sizeof buffer);
    // Zero is the end of the text and a negative count an error; either one stops the loop, and
    // the exit status checked below tells whether the child succeeded.
    if (got <= 0) finished = true;
    if (got > 0) content.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(pipe_ends[0]);
  // Has to come before waitpid, which would otherwise wait for a stuck child without limit.
  if (!finished) ::kill(child, SIGKILL);
  int status = 0;
  ::waitpid(child, &status, 0);
  // nullopt stands for a load that hung, crashed or could not report. It never equals a blank
  // record, so a case expecting blank settings still fails then.
  if (!finished || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return parse_settings(content);
}

// What stands for a file but is none: a FIFO nobody writes to, and a device that never ends.
class NotFiles {
 public:
  explicit NotFiles(const std::filesystem::path& in) : folder_(in) {
    // Opening a FIFO for reading normally blocks until some process opens it for writing, and none
    // does here.
    made_ = ::mkfifo((folder_ / "fifo.json").c_str(), 0600) == 0;
    // A link to the device, so judging the path by its own kind rather than its target's is not
    // enough. A failure here throws, so ready() only has to report on the FIFO.
    std::filesystem::create_symlink("/dev/zero", folder_ / "zero.json");
  }
  bool ready() const { return made_; }
  std::filesystem::path fifo() const { return folder_ / "fifo.json"; }
  std::filesystem::path device() const { return folder_ / "zero.json"; }

 private:
  std::filesystem::path folder_;
  bool made_ = false;
};
#endif

TEST(Settings, OnlyARegularFileOfAtMostOneMebibyteIsRead) {
  TempDir dir;
  const std::string valid = format_settings(STORED);
  dir.write("regular.json", valid);
  // Trailing spaces are valid after the object, so size alone decides: this file has exactly
  // SETTINGS_FILE_MAX_BYTES bytes and the next one a single byte more.
  dir.write("at-limit.json", valid + std::string(SETTINGS_FILE_MAX_BYTES - valid.size(), ' '));
  dir.write("over-limit.json", valid + std::string(SETTINGS_FILE_MAX_BYTES - valid.size() + 1, ' '));
  dir.write("two-mib.json", valid + std::string(2 * SETTINGS_FILE_MAX_BYTES, ' '));
  const NotFiles not_files(dir.path());
  ASSERT_TRUE(not_files.ready());
  // Empty when the link was made, otherwise the reason it could not be.
  const std::string no_link = testing::make_symlink(dir / "regular.json", dir / "link.json");
  std::filesystem::create_directory(dir / "folder.json");
  struct Case {
    std::filesystem::path path;
    Persisted expected;
  };
  const Case cases[] = {
      {dir / "regular.json", STORED}, {dir / "link.json", STORED}, {dir / "at-limit.json", STORED},
      {dir / "over-limit.json", {}},  {dir / "two-mib.json", {}},  {not_files.fifo(), {}},
      {not_files.device(), {}},       {dir / "folder.json", {}},   {dir / "missing.json", {}},
  };
  for (const auto& c : cases) {
    if (c.path == dir / "link.json" && !no_link.empty()) continue;
    EXPECT_EQ(load_in_child(c.path), c.expected) << c.path << " (nullopt: the read did not end in time)";
  }
  // Skips only after the loop, so the other cases have already been checked.
  if (!no_link.empty()) GTEST_SKIP() << "every case but the link: " << no_link;
}

TEST(Settings, LoadAndWrite) {
  TempDir dir;
  EXPECT_EQ(load_settings(dir / "missing.json"), Persisted{});
  write_settings(STORED, dir / "kesto-receiver.json");
  EXPECT_EQ(load_settings(dir / "kesto-receiver.json"), STORED);
  EXPECT_EQ(dir.names(), std::set<std::string>{"kesto-receiver.json"}) << "no temporary file left";
  // A plain file where a folder is needed makes the write below impossible.
  dir.write("not-a-folder", "");
  write_settings(STORED, dir / "not-a-folder" / "kesto-receiver.json");  // ignored, no crash
}

TEST(Settings, SavingCreatesTheMissingFoldersPrivateToTheUser) {
  TempDir dir;
  const auto path = dir / "config" / "kesto-receiver" / "kesto-receiver.json";
  EXPECT_EQ(load_settings(path), Persisted{}) << "reading creates nothing";
  EXPECT_FALSE(std::filesystem::exists(dir / "config"));
  write_settings(STORED, path);
  EXPECT_EQ(load_settings(path), STORED);
#ifndef _WIN32
  // Both levels were missing, so both must have been created with 0700. Under the common umask of
  // 022 a folder made with default rights would show 0755 and fail.
  for (const auto& folder : {dir / "config", dir / "config" / "kesto-receiver"}) {
    struct stat info {};
    ASSERT_EQ(::stat(folder.c_str(), &info), 0) << folder;
    EXPECT_EQ(info.st_mode & 0777, 0700u) << folder;
  }
#endif
}

TEST(Settings, PathIsNextToTheExecutable) {
  // The test program's folder is the build folder, which its user may write to: a portable copy.
  const auto executable = platform::executable_path();
  ASSERT_TRUE(executable);
  // Without this the expectation below would not hold: an executable in a read-only folder gets
  // its settings path from the user's configuration folder.
  ASSERT_TRUE(platform::folder_is_writable(executable->parent_path()));
  EXPECT_EQ(settings_path(), executable->parent_path() / "kesto-receiver.json");
}

TEST(Settings, FolderIsWritable) {
  TempDir dir;
  EXPECT_TRUE(platform::folder_is_writable(dir.path()));
  EXPECT_EQ(dir.names(), std::set<std::string>{}) << "asking leaves nothing behind";
  EXPECT_FALSE(platform::folder_is_writable(dir / "missing"));
}

#ifndef _WIN32
// Where the settings file lives, from what the system tells: the executable's folder, whether the
// user may write there, whether it is the folder the package installs into, and the environment.
TEST(Settings, PathForEachPlace) {
  struct Case {
    const char* what;
    std::optional<std::filesystem::path> executable_folder;
    bool writable;
    bool installed;
    const char* xdg_config_home;  // nullptr: unset
    const char* home;
    std::filesystem::path expected;
  };
  const std::filesystem::path portable = "/opt/kesto";
  const std::filesystem::path in_config = "kesto-receiver/kesto-receiver.json";
  // The rows follow one order. A writable folder that is not the installed one wins; next comes
  // the user's configuration folder; without that, the executable's folder unless installed; last,
  // the bare file name. For "HOME unset", /opt/kesto is not writable and no configuration folder
  // is known, so the third step gives /opt/kesto/kesto-receiver.json.
  const Case cases[] = {
      {"portable copy", portable, true, false, "/x/config", "/home/ann", portable / "kesto-receiver.json"},
      {"read-only folder", portable, false, false, nullptr, "/home/ann", "/home/ann/.config" / in_config},
      {"installed, writable by root", "/usr/bin", true, true, nullptr, "/root", "/root/.config" / in_config},
      {"XDG_CONFIG_HOME set", "/usr/bin", false, true, "/x/config", "/home/ann", "/x/config" / in_config},
      {"XDG_CONFIG_HOME relative", "/usr/bin", false, true, "x/config", "/home/ann",
       "/home/ann/.config" / in_config},
      {"XDG_CONFIG_HOME empty", "/usr/bin", false, true, "", "/home/ann", "/home/ann/.config" / in_config},
      {"HOME unset", portable, false, false, nullptr, nullptr, portable / "kesto-receiver.json"},
      {"HOME relative", portable, false, false, nullptr, "ann", portable / "kesto-receiver.json"},
      {"HOME unset, installed", "/usr/bin", false, true, nullptr, nullptr, "kesto-receiver.json"},
      {"HOME unset, XDG_CONFIG_HOME set", portable, false, false, "/x/config", nullptr,
       "/x/config" / in_config},
      {"no executable path", std::nullopt, false, false, nullptr, "/home/ann",
       "/home/ann/.config" / in_config},
      {"no executable path, HOME unset", std::nullopt, false, false, nullptr, nullptr, "kesto-receiver.json"},
  };
  // Keeps an unset variable (nullopt) apart from one set to an empty text, and avoids building a
  // string from a null pointer.
  const auto value = [](const char* text) { return text ? std::optional<std::string>(text) : std::nullopt; };
  for (const auto& c : cases) {
    // The configuration folder comes from the real xdg_config_home, so the rows also check that a
    // relative or empty XDG_CONFIG_HOME gives way to HOME.
    const SettingsPlaces places{
        .executable_folder = c.executable_folder,
        .executable_folder_writable = c.writable,
        .executable_folder_is_installed = c.installed,
        .user_config_folder = platform::xdg_config_home(value(c.xdg_config_home), value(c.home)),
    };
    EXPECT_EQ(choose_settings_path(places), c.expected) << c.what;
  }
}
#endif

TEST(StartValues, DeviceNameAndDestination) {
  EXPECT_EQ(settle_device_name("Studio"), "Studio");
  EXPECT_FALSE(settle_device_name("").empty()) << "the host name, or the fallback";
  EXPECT_EQ(settle_destination("/srv/inbox"), "/srv/inbox");

  {
    // USERPROFILE has to be out of the way first, because it would win over HOME.
    ScopedEnv no_profile("USERPROFILE", nullptr);
    ScopedEnv home("HOME", "/home/ann");
    EXPECT_EQ(settle_destination(""), "/home/ann/KESTO");
    ScopedEnv profile("USERPROFILE", "/users/ann");
    EXPECT_EQ(settle_destination(""), "/users/ann/KESTO") << "USERPROFILE comes first";
  }
  ScopedEnv no_profile("USERPROFILE", nullptr);
  // The byte FF never occurs in UTF-8, so HOME is passed over and the destination falls back to
  // the current folder.
  ScopedEnv home("HOME", "/home/\xFF");
  EXPECT_EQ(settle_destination(""), "./KESTO") << "a value that is not Unicode is not used";
}

}  // namespace
}  // namespace kesto
