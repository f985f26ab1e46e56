/*
 * Runs a program through posix_spawn with its output and errors going into one pipe. The parent
 * reads that pipe until it ends, then waits for the exit, both under one deadline. A program that
 * misses the deadline is killed and reaped, and its partial output is discarded with the failure.
 * Small owner types release the pipe ends and the spawn actions on every return.
 */
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/program_output.h"

extern char** environ;

namespace kesto::platform {

namespace {

// Owns one descriptor; copying is barred because two owners would close the same number twice.
class Descriptor {
 public:
  explicit Descriptor(int fd = -1) : fd_(fd) {}
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  ~Descriptor() { reset(); }
  int get() const { return fd_; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    // Makes a repeated reset, and the destructor after it, do nothing.
    fd_ = -1;
  }

 private:
  int fd_;
};

// The environment without the locale's variables, then LC_ALL=C.
std::vector<std::string> c_locale_environment() {
  std::vector<std::string> out;
  for (char** entry = environ; entry && *entry; ++entry) {
    const std::string_view text = *entry;
    // The LC_ prefix also removes an inherited LC_ALL, so the one added below is the only one.
    if (text.starts_with("LC_") || text.starts_with("LANG=") || text.starts_with("LANGUAGE=")) continue;
    out.emplace_back(text);
  }
  out.emplace_back("LC_ALL=C");
  return out;
}

// The pointers lead into `texts`, which must outlive them unchanged. The closing null marks the
// end of the array for posix_spawn.
std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> out;
  for (auto& text : texts) out.push_back(text.data());
  out.push_back(nullptr);
  return out;
}

struct FileActions {
  posix_spawn_file_actions_t actions;
  FileActions() { posix_spawn_file_actions_init(&actions); }
  ~FileActions() { posix_spawn_file_actions_destroy(&actions); }
};

// A program killed by SIGKILL (9) gives 137.
int status_of(int wait_status) {
  if (WIFEXITED(wait_status)) return WEXITSTATUS(wait_status);
  if (WIFSIGNALED(wait_status)) return 128 + WTERMSIG(wait_status);
  return 255;
}

}  // namespace

Result<ProgramOutput> run_program(const std::vector<std::string>& arguments, std::size_t limit,
                                  std::chrono::milliseconds timeout) {
  if (arguments.empty()) return failure("no program to run");
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0)
    return failure(std::string("cannot make a pipe: ") + std::strerror(errno));
  Descriptor read_end(ends[0]);
  Descriptor write_end(ends[1]);

  FileActions files;
  posix_spawn_file_actions_addopen(&files.actions, 0, "/dev/null", O_RDONLY, 0);
  // The copies made by dup2 lose the pipe's close-on-exec flag, so they survive into the program.
  // These actions run in the order added, so both must precede the closing of everything from 3
  // up.
  posix_spawn_file_actions_adddup2(&files.actions, write_end.get(), 1);
  posix_spawn_file_actions_adddup2(&files.actions, write_end.get(), 2);
  // Nothing else of this process (its sockets among them) reaches the program.
  posix_spawn_file_actions_addclosefrom_np(&files.actions, 3);

  std::vector<std::string> argument_texts = arguments;
  std::vector<std::string> environment = c_locale_environment();
  std::vector<char*> argv = pointers(argument_texts);
  std::vector<char*> envp = pointers(environment);
  pid_t pid = 0;
  const int spawned = ::posix_spawn(&pid, argv[0], &files.actions, nullptr, argv.data(), envp.data());
  // posix_spawn returns its error number directly instead of setting errno.
  if (spawned != 0) return failure("cannot run " + arguments[0] + ": " + std::strerror(spawned));
  // While this process held a write end, the read below would never see the end of the output.
  write_end.reset();

  ProgramOutput result;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  bool timed_out = false;
  char buffer[4096];
  while (true) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // The cast rounds down, so less than a millisecond left already counts as time out.
    if (left.count() <= 0) {
      timed_out = true;
      break;
    }
    pollfd waiting{read_end.get(), POLLIN, 0};
    const int ready = ::poll(&waiting, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) {
      timed_out = ready == 0;
      break;
    }
    const ssize_t got = ::read(read_end.get(), buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    // The output never exceeds `limit`, so this cannot wrap. With a limit of 10 the first 4096
    // bytes add 10 and later reads add 0, but reading goes on so that the program does not block
    // on a full pipe.
    const std::size_t room = limit - result.output.size();
    result.output.append(buffer, std::min(room, static_cast<std::size_t>(got)));
  }
  read_end.reset();
  // A program may close its output and go on: its end is awaited until the deadline too.
  int wait_status = 0;
  while (!timed_out) {
    const pid_t ended = ::waitpid(pid, &wait_status, WNOHANG);
    // Once the child is reaped here `timed_out` stays false, so the kill below never targets a
    // process id that may have been reused.
    if (ended == pid || (ended < 0 && errno != EINTR)) break;
    timed_out = std::chrono::steady_clock::now() >= deadline;
    if (!timed_out) ::usleep(10'000);
  }
  if (timed_out) {
    // The child was started here: it is ours to end when it overstays.
    ::kill(pid, SIGKILL);
    // Collects the killed child, which would otherwise remain as a zombie.
    while (::waitpid(pid, &wait_status, 0) < 0 && errno == EINTR) {
    }
    return failure(arguments[0] + " did not finish in time");
  }
  result.exit_status = status_of(wait_status);
  return result;
}

}  // namespace kesto::platform
