/*
 * Formats the results of a batch and shows its progress while it runs. The free functions only
 * build text; ConsoleReport receives the session's events, prints results as lasting lines and
 * redraws one progress line in place. Both may end up on the same terminal, so the progress line
 * is erased before a result is printed, and results are flushed before it is drawn again.
 */
#include "console_report.h"

#include "ui/format.h"

namespace kesto::send {

namespace {

// A person reads at most this many updates a second; more only costs writes.
constexpr auto DRAW_INTERVAL = std::chrono::milliseconds(100);
// Long names are cut so that the progress line stays on one terminal row.
constexpr std::size_t SHOWN_NAME_BYTES = 40;

// Cuts by bytes without splitting a UTF-8 character: while the first byte to be dropped is a
// continuation byte (10xxxxxx), the cut moves back. With a three-byte character at bytes 39 to 41,
// the cut goes from 40 to 39 and the whole character is left out.
std::string shortened(const std::string& name) {
  if (name.size() <= SHOWN_NAME_BYTES) return name;
  std::size_t cut = SHOWN_NAME_BYTES;
  while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;
  return name.substr(0, cut) + "\u2026";
}

}  // namespace

std::string result_line(const OutgoingFile& file, const FileResult& result) {
  if (result.verified) return "\u2714 " + file.name + " " + format_size(file.size) + " saved";
  return "\u2716 " + file.name + ": " + result.reason;
}

std::string summary_line(const SummaryResult& summary) {
  std::string line = "Batch check: " + std::to_string(summary.verified) + " verified, " +
                     std::to_string(summary.failed) + " failed";
  if (summary.mismatched.empty()) return line;
  line += " (";
  for (std::size_t i = 0; i < summary.mismatched.size(); ++i) {
    if (i > 0) line += ", ";
    line += summary.mismatched[i];
  }
  return line + ")";
}

std::string totals_line(const BatchResult& batch) {
  return std::to_string(batch.verified) + " verified, " + std::to_string(batch.failed) + " failed";
}

std::string progress_line(const OutgoingFile& file, std::size_t index, std::size_t count, std::uint64_t sent,
                          double bytes_per_second) {
  return "[" + std::to_string(index + 1) + "/" + std::to_string(count) + "] " + shortened(file.name) + "  " +
         format_size(sent) + " of " + format_size(file.size) + "  " + format_speed(bytes_per_second);
}

ConsoleReport::ConsoleReport(std::FILE* results, std::FILE* progress)
    : results_(results), progress_(progress) {}

void ConsoleReport::welcomed(std::string_view receiver_name) {
  if (progress_ == nullptr) return;
  std::fprintf(progress_, "Connected to %.*s\n", static_cast<int>(receiver_name.size()),
               receiver_name.data());
  // The first speed is measured from here, so time spent connecting does not lower it.
  last_draw_ = Clock::now();
}

void ConsoleReport::file_started(const OutgoingFile& file, std::size_t index, std::size_t count) {
  // Kept because content_sent does not bring the position in the batch, which each redraw needs.
  index_ = index;
  count_ = count;
  maybe_draw(file, 0);
}

void ConsoleReport::content_sent(const OutgoingFile& file, std::uint64_t sent) {
  maybe_draw(file, sent);
}

void ConsoleReport::file_finished(const OutgoingFile& file, const FileResult& result) {
  // Counts the full size whatever the result, so the batch total does not fall back when the next
  // file starts at 0. maybe_draw subtracts unsigned totals, and a drop would wrap to a huge speed.
  batch_sent_before_file_ += file.size;
  print_result(result_line(file, result));
}

void ConsoleReport::summary_checked(const SummaryResult& summary) {
  print_result(summary_line(summary));
}

void ConsoleReport::clear_progress() {
  // progress_shown_ becomes true only after a draw, so past this line progress_ is not null.
  // Calling this twice does no harm.
  if (!progress_shown_) return;
  std::fputs("\r\033[K", progress_);
  std::fflush(progress_);
  progress_shown_ = false;
}

void ConsoleReport::print_result(const std::string& line) {
  clear_progress();
  std::fputs(line.c_str(), results_);
  std::fputc('\n', results_);
}

void ConsoleReport::maybe_draw(const OutgoingFile& file, std::uint64_t sent) {
  if (progress_ == nullptr) return;
  const auto now = Clock::now();
  // A skipped update leaves last_draw_ and the byte count alone, so its bytes count in the next
  // draw's speed. It also keeps the divisor below at 0.1 s or more.
  if (now - last_draw_ < DRAW_INTERVAL) return;
  const std::uint64_t batch_sent = batch_sent_before_file_ + sent;
  const double seconds = std::chrono::duration<double>(now - last_draw_).count();
  // The speed since the last draw, not the average of the batch: 3,000,000 bytes in 0.1 s give
  // 30,000,000 bytes per second.
  const double speed = static_cast<double>(batch_sent - batch_sent_at_draw_) / seconds;
  // A terminal that shows stdout too must see each result line before the progress comes back.
  std::fflush(results_);
  // Carriage return and erase-to-end come first, so a shorter line leaves no remains of a longer
  // one. There is no newline, hence the explicit flush.
  std::fputs(("\r\033[K" + progress_line(file, index_, count_, sent, speed)).c_str(), progress_);
  std::fflush(progress_);
  progress_shown_ = true;
  last_draw_ = now;
  batch_sent_at_draw_ = batch_sent;
}

}  // namespace kesto::send
