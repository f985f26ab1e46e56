// A whole receive session over bytes from a peer, storing into a scratch
// folder of its own. After the session: nothing exists beside that folder, no
// temporary file is left in it, it holds exactly the files whose FileFinished
// said they were saved, the stream is closed, and the failure (if any) and
// every Log line are one line.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "app/events.h"
#include "app/shared_settings.h"
#include "fuzz_check.h"
#include "support/event_log.h"
#include "support/memory_stream.h"
#include "support/small_stack.h"
#include "support/temp_dir.h"
#include "transfer/receive_session.h"

namespace {

using kesto::fuzz::check;
using kesto::fuzz::property_broken;
namespace fs = std::filesystem;

// Every byte of every received file comes from the input, so bounding the input
// bounds the files written and the time one input takes.
constexpr std::size_t MAX_INPUT_BYTES = 4 << 20;

// The parent of the destination folder, made once per process; nothing but the
// destination may ever appear in it.
class ScratchFolder {
 public:
  ScratchFolder() {
    try {
      root_ = kesto::testing::make_temp_folder("kesto-fuzz-");
    } catch (const std::exception& error) {
      property_broken("a scratch folder can be made", error.what());
    }
  }
  ~ScratchFolder() {
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }
  ScratchFolder(const ScratchFolder&) = delete;
  ScratchFolder& operator=(const ScratchFolder&) = delete;

  const fs::path& root() const { return root_; }
  fs::path dest() const { return root_ / "received"; }

 private:
  fs::path root_;
};

bool one_line(const std::string& text) {
  return text.find_first_of("\r\n") == std::string::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > MAX_INPUT_BYTES) return -1;
  static const ScratchFolder scratch;
  const fs::path dest = scratch.dest();

  kesto::SharedSettings shared(dest, "Fuzz");
  kesto::testing::MemoryStream stream(std::string(reinterpret_cast<const char*>(data), size));
  kesto::testing::EventLog events;
  kesto::Result<void> outcome;
  // Each session runs on a thread as small as a Windows thread: whatever it does
  // with peer data must fit in 1 MiB of stack.
  kesto::testing::run_with_small_stack([&] {
    outcome = kesto::run_receive_session(std::make_unique<kesto::testing::StreamView>(stream), shared,
                                         events.sink(), kesto::VIA_LAN);
  });

  check(stream.closed(), "the session closes its stream");
  if (!outcome) check(one_line(outcome.error()), "a session failure is one line", outcome.error());
  std::multiset<std::string> saved;
  for (const auto& event : events.take()) {
    if (const auto* log = std::get_if<kesto::server_event::Log>(&event)) {
      check(one_line(log->line), "a Log line is one line", log->line);
    } else if (const auto* finished = std::get_if<kesto::server_event::FileFinished>(&event)) {
      if (finished->ok) saved.insert(finished->saved);
    }
  }

  for (const auto& entry : fs::directory_iterator(scratch.root())) {
    check(entry.path() == dest, "nothing is created beside the destination folder",
          entry.path().filename().string());
  }
  std::set<std::string> present;
  std::error_code no_folder;
  for (const auto& entry : fs::directory_iterator(dest, no_folder)) {
    const std::string name = entry.path().filename().string();
    check(!name.ends_with(".part"), "no temporary file is left after the session", name);
    check(entry.symlink_status().type() == fs::file_type::regular, "the session creates only plain files",
          name);
    present.insert(name);
  }
  check(saved.size() == std::set<std::string>(saved.begin(), saved.end()).size(),
        "no two files are saved under one name");
  for (const auto& name : saved) {
    check(present.contains(name), "a file reported as saved is in the destination", name);
  }
  for (const auto& name : present) {
    check(saved.contains(name), "every file in the destination was reported as saved", name);
  }

  std::error_code ignored;
  fs::remove_all(dest, ignored);
  return 0;
}
