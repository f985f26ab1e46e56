// kesto-receiver: the window by default, or --headless for machines without a screen.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>

#include "app/fatal_error.h"
#include "doctor/doctor.h"
#include "doctor/report.h"
#include "headless/headless.h"
#include "platform/fs.h"
#include "platform/signals.h"
#include "platform/standard_output.h"
#include "relay/crypto_setup.h"
#include "ui/window.h"

namespace {

// Shared by --help, which prints it on standard output, and usage_error, which prints it on
// standard error under the message.
constexpr const char* USAGE =
    "Usage: kesto-receiver [--headless [--json] [--dest DIR] [--name NAME]\n"
    "                       [--tolvar [--create-account] [--server URL] [--email ADDRESS]]]\n"
    "       kesto-receiver --doctor\n"
    "\n"
    "Receives files sent from the KESTO phone app on TCP port 5960. Without\n"
    "--headless it opens its window.\n"
    "\n"
    "  --headless    run without a window; print every event on its own line\n"
    "  --json        with --headless: one JSON object per event\n"
    "  --dest DIR    with --headless: receive into DIR for this run (not saved)\n"
    "  --name NAME   with --headless: present this device name for this run (not saved)\n"
    "  --tolvar      with --headless: also receive once through the Tolvar relay; the\n"
    "                password comes from KESTO_TOLVAR_PASSWORD or a prompt on the terminal\n"
    "  --create-account  with --tolvar: create the account instead of signing in\n"
    "  --server URL      with --tolvar: the Tolvar service (saved, as the window saves it)\n"
    "  --email ADDRESS   with --tolvar: the account's e-mail address (saved)\n"
    "  --doctor      check why the phone may not find this computer, and say how to fix it;\n"
    "                changes nothing (exit status 0 when every check passes)\n"
    "  --help        show this help\n"
    "  --version     show the version\n";

// Returns 2 for a bad command line, apart from the 1 that main gives when an exception escapes.
int usage_error(const std::string& message) {
  std::fprintf(stderr, "Error: %s\n%s", message.c_str(), USAGE);
  return 2;
}

// Prints one line per check, each failure's fix under it, and a summary.
int run_doctor() {
  const auto results = kesto::doctor::run_doctor();
  (void)kesto::platform::write_standard_output(kesto::doctor::report_text(results));
  return kesto::doctor::exit_status(results);
}

// Reads the arguments in one pass and checks their combinations afterwards, so --dest may come
// before --headless. `front_end` is an output: main reads it after an exception, when no return
// value exists.
int run(int argc, char** argv, kesto::FrontEnd& front_end) {
  // --doctor is accepted only as the sole argument. The loop below meets it only in a later
  // position, and there it is an error.
  if (argc >= 2 && std::strcmp(argv[1], "--doctor") == 0) {
    if (argc > 2) return usage_error("--doctor takes no other options");
    return run_doctor();
  }
  kesto::HeadlessOptions headless_options;
  bool headless = false;
  bool tolvar = false;
  kesto::TolvarStart tolvar_start;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // Takes the next argument and moves `i` past it, so the loop does not read the value as an
    // option. With `--headless --dest in`, argc is 4: at i = 2 it returns argv[3] and leaves i at
    // 3. Whatever follows is taken as the value, even text starting with dashes; null means that
    // nothing follows.
    auto value = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
    if (arg == "--help" || arg == "-h") {
      // Returns from inside the loop, before the combination checks: `--json --help` prints the
      // help, though --json alone is an error.
      std::fputs(USAGE, stdout);
      return 0;
    } else if (arg == "--version") {
      std::printf("kesto-receiver %s\n", KESTO_VERSION);
      return 0;
    } else if (arg == "--doctor") {
      return usage_error("--doctor takes no other options");
    } else if (arg == "--headless") {
      headless = true;
    } else if (arg == "--json") {
      headless_options.json = true;
    } else if (arg == "--tolvar") {
      tolvar = true;
    } else if (arg == "--create-account") {
      tolvar_start.create_account = true;
    } else if (arg == "--server" || arg == "--email") {
      const char* given = value();
      if (given == nullptr) return usage_error(arg + " needs a value");
      (arg == "--server" ? tolvar_start.server : tolvar_start.email) = given;
    } else if (arg == "--dest" || arg == "--name") {
      const char* given = value();
      if (given == nullptr) return usage_error(arg + " needs a value");
      if (arg == "--dest")
        headless_options.dest = kesto::platform::path_from_text(given);
      else
        headless_options.device_name = given;
    } else {
      return usage_error("unknown option " + arg);
    }
  }
  // Tests whether the options were given, not what they hold: an empty --server value still needs
  // --tolvar.
  const bool tolvar_only = tolvar_start.create_account || tolvar_start.server || tolvar_start.email;
  if (tolvar_only && !tolvar) return usage_error("--create-account, --server and --email need --tolvar");
  // Copied only after the loop, so that it holds the account options wherever they stood relative
  // to --tolvar.
  if (tolvar) headless_options.tolvar = tolvar_start;
  const bool headless_only =
      headless_options.json || headless_options.dest || headless_options.device_name || tolvar;
  // Checked after the --tolvar rule, so --email on its own is told about --tolvar first.
  if (headless_only && !headless) return usage_error("--json, --dest, --name and --tolvar need --headless");
  if (!headless) return kesto::ui::run_window();
  // Set before the call, so that an exception out of run_headless is reported as the headless
  // receiver's. Until here the value stays Window.
  front_end = kesto::FrontEnd::Headless;
  return kesto::run_headless(headless_options);
}

}  // namespace

int main(int argc, char** argv) {
  kesto::platform::connect_standard_streams();
  kesto::set_up_crypto_library();
  kesto::platform::ignore_broken_pipes();
  // Declared outside the try block because the handler needs the value that run stored before it
  // threw.
  kesto::FrontEnd front_end = kesto::FrontEnd::Window;
  int status;
  try {
    status = run(argc, argv, front_end);
  } catch (...) {
    std::fprintf(stderr, "%s\n", kesto::fatal_error_line(front_end, std::current_exception()).c_str());
    status = 1;
  }
  // std::_Exit neither flushes C streams nor runs destructors, so output still buffered for
  // standard output would be lost without this.
  std::fflush(stdout);
  // Sessions and the listener end with the process; they are never joined.
  std::_Exit(status);
}
