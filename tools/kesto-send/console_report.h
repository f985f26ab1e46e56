// What kesto-send prints: one result line per file, the batch check and the
// totals on one stream, and a single self-updating progress line on another
// when that one is a terminal.
#pragma once

#include <chrono>
#include <cstdio>
#include <string>

#include "sender_session.h"

namespace kesto::send {

// "✔ IMG.jpg 1.5 MB saved" or "✖ IMG.jpg: hash_mismatch".
std::string result_line(const OutgoingFile& file, const FileResult& result);
// "Batch check: 2 verified, 1 failed (b.jpg)".
std::string summary_line(const SummaryResult& summary);
// "3 verified, 0 failed".
std::string totals_line(const BatchResult& batch);
// "[2/5] IMG.jpg  45.2 MB of 120.0 MB  31.0 MB/s".
std::string progress_line(const OutgoingFile& file, std::size_t index, std::size_t count, std::uint64_t sent,
                          double bytes_per_second);

class ConsoleReport final : public SendObserver {
 public:
  // `progress` may be null: then no progress is shown.
  ConsoleReport(std::FILE* results, std::FILE* progress);

  void welcomed(std::string_view receiver_name) override;
  void file_started(const OutgoingFile& file, std::size_t index, std::size_t count) override;
  void content_sent(const OutgoingFile& file, std::uint64_t sent) override;
  void file_finished(const OutgoingFile& file, const FileResult& result) override;
  void summary_checked(const SummaryResult& summary) override;

  // Removes the progress line, before the totals or an error take its place.
  void clear_progress();

 private:
  using Clock = std::chrono::steady_clock;

  void print_result(const std::string& line);
  void maybe_draw(const OutgoingFile& file, std::uint64_t sent);

  std::FILE* results_;
  std::FILE* progress_;
  bool progress_shown_ = false;
  std::size_t index_ = 0;
  std::size_t count_ = 0;
  std::uint64_t batch_sent_before_file_ = 0;
  std::uint64_t batch_sent_at_draw_ = 0;
  Clock::time_point last_draw_ = Clock::now();
};

}  // namespace kesto::send
