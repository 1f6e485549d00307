/*
 * Turns the events of a test run into console and log text. PrettyFormatter writes a line per
 * test, TerseFormatter a mark per passed or ignored test; both share the helpers for header,
 * result sections and summary, and write through an OutputTarget. Targets can be layered:
 * BufferedTarget gathers plain pieces for an inner target, TerminalTarget wraps coloured ones in
 * terminal sequences, and StdoutTarget writes to the report descriptor or adds to a held report.
 * The formatters remember whether a line is unfinished, so that an interrupted run can end it
 * first.
 */
#include "quelt/harness/reports/console_report.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <system_error>
#include <vector>

#include "quelt/harness/internal/output_file.hpp"
#include "quelt/harness/internal/utf8.hpp"
#include "quelt/platform/io.hpp"
#include "quelt/platform/late_output.hpp"
#include "quelt/platform/stdout_diversion.hpp"

namespace quelt::harness {
namespace {

// The order decides which word a test gets when several apply: an ignored test gets none, and an
// expected panic wins over either compile mode.
std::string_view test_mode(const TestDescriptor& test) {
  if (test.ignore) {
    return {};
  }
  if (!std::holds_alternative<ExpectNoPanic>(test.should_panic)) {
    return "should panic";
  }
  if (test.expects_compile_failure) {
    return "compile fail";
  }
  if (test.compile_only) {
    return "compile";
  }
  return {};
}

// n truncated to an unsigned integer, saturating at both ends.
std::uint64_t saturating_u64(double n) {
  // Written as a negation so that NaN, which fails every comparison, gives 0 as well.
  if (!(n > 0)) {
    return 0;
  }
  // The bound is 2 to the power 64, the first double too large for the type; converting it or
  // anything above would be undefined.
  if (n >= 18446744073709551616.0) {
    return std::numeric_limits<std::uint64_t>::max();
  }
  return static_cast<std::uint64_t>(n);
}

std::string seconds_text(Duration duration, int decimals) {
  const double seconds = std::chrono::duration<double>(duration).count();
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%.*f", decimals, seconds);
  return buffer;
}

// Prints the title twice: first above the captured outputs, in the order of the entries and only
// if there are any, then above the list of all names, sorted.
void write_result_section(OutputTarget& out, std::string_view title,
                          const std::vector<TallyEntry>& entries) {
  out.write("\n" + std::string(title) + ":\n");
  const bool any_output = std::any_of(entries.begin(), entries.end(), [](const TallyEntry& entry) {
    return !entry.output.empty();
  });
  if (any_output) {
    out.write("\n");
    // The outputs may be long: they go out in pieces (one write when short)
    // rather than as one more copy of them all.
    internal::ChunkedText text([&out](std::string_view piece) { out.write(piece); });
    for (const TallyEntry& entry : entries) {
      if (entry.output.empty()) {
        continue;
      }
      text.append("---- ");
      text.append(entry.descriptor.name);
      text.append(" stdout ----\n");
      internal::append_lossy_utf8(entry.output, text);
      text.append("\n");
    }
    // Must happen before the next direct write to out, or the tail of the outputs could land
    // behind the list of names.
    text.flush();
  }
  out.write("\n" + std::string(title) + ":\n");
  // The names are views into entries, which stays unchanged while they are sorted, so no name is
  // copied for it.
  std::vector<std::string_view> names;
  names.reserve(entries.size());
  for (const TallyEntry& entry : entries) {
    names.push_back(entry.descriptor.name);
  }
  std::sort(names.begin(), names.end());
  for (const std::string_view name : names) {
    out.write("    " + std::string(name) + "\n");
  }
}

// Writes a piece in colour when the run uses colour, else plain.
void write_piece(OutputTarget& out, bool use_colour, std::string_view piece, Colour colour) {
  if (use_colour) {
    out.write_coloured(piece, colour);
  } else {
    out.write(piece);
  }
}

// The verdict is a piece of its own because it alone is coloured. The run time is added only when
// the tally has one, as in "; finished in 0.25s".
void write_summary(OutputTarget& out, bool use_colour, const RunTally& tally) {
  out.write("\ntest result: ");
  write_piece(out, use_colour, tally.failed == 0 ? "ok" : "FAILED",
              tally.failed == 0 ? Colour::Green : Colour::Red);
  std::string counts = ". " + std::to_string(tally.passed) + " passed; " +
                       std::to_string(tally.failed) + " failed; " + std::to_string(tally.ignored) +
                       " ignored; " + std::to_string(tally.measured) + " measured; " +
                       std::to_string(tally.filtered_out) + " filtered out";
  if (tally.run_time) {
    counts += "; finished in " + seconds_text(*tally.run_time, 2) + "s";
  }
  out.write(counts);
  out.write("\n\n");
}

void write_run_header(OutputTarget& out, std::size_t test_count,
                      std::optional<std::uint64_t> shuffle_seed) {
  std::string header =
      "\nrunning " + std::to_string(test_count) + (test_count == 1 ? " test" : " tests");
  if (shuffle_seed) {
    header += " (shuffle seed: " + std::to_string(*shuffle_seed) + ")";
  }
  header += "\n";
  out.write(header);
}

void write_running_long(OutputTarget& out, const TestDescriptor& test) {
  out.write("test " + std::string(test.name) + " has been running for over 60 seconds\n");
}

void write_discovered(OutputTarget& out, const TestDescriptor& test, std::string_view kind_word) {
  std::string line;
  // The 3 covers the colon, the blank and the line feed.
  line.reserve(test.name.size() + kind_word.size() + 3);
  line.append(test.name).append(": ").append(kind_word).append("\n");
  out.write(line);
}

}  // namespace

namespace {

[[noreturn]] void stdout_failed(int error) {
  throw std::system_error(error, std::generic_category(), "failed to write to stdout");
}

}  // namespace

// While the report is held, pieces are only added to it. If one does not fit, the held part is
// released, holding is switched on again and this piece is written directly, which keeps the
// pieces in order. A failed write throws std::system_error.
void StdoutTarget::write(std::string_view piece) {
  if (platform::HeldReport::holding()) {
    if (platform::HeldReport::add(piece)) {
      return;
    }
    release_held_report();  // no room: what is held goes first
    platform::HeldReport::hold();
  }
  // Whatever a test printed through stdio (capture off) goes out before the
  // report's next piece, so the two interleave in the order they happened.
  std::fflush(stdout);
  if (const int error = platform::write_report_piece(platform::report_descriptor(), piece);
      error != 0) {
    stdout_failed(error);
  }
}

// Does nothing when no report is held, so it may be called at any time. Text waiting in stdio is
// flushed first and so precedes the held pieces.
void release_held_report() {
  if (!platform::HeldReport::holding()) {
    return;
  }
  std::fflush(stdout);
  if (const int error = platform::HeldReport::release(); error != 0) {
    stdout_failed(error);
  }
}

// The limit is checked after appending, so one write may exceed it by up to a piece. A limit of 0
// passes each piece on at once.
void BufferedTarget::write(std::string_view piece) {
  waiting_.append(piece);
  if (waiting_.size() >= limit_) {
    flush();
  }
}

void BufferedTarget::write_coloured(std::string_view piece, Colour colour) {
  // Coloured pieces are not buffered; the plain text waiting before them has to go out first to
  // keep the order.
  flush();
  inner_->write_coloured(piece, colour);
}

void BufferedTarget::flush() {
  if (waiting_.empty()) {
    return;
  }
  // Emptied first: a failed write does not hand the same bytes on twice.
  const std::string pieces = std::move(waiting_);
  // A moved-from string has no specified content, so it is cleared explicitly before new pieces
  // are appended.
  waiting_.clear();
  inner_->write(pieces);
}

namespace {

// Covers a single condition, so the message is the same for any value.
class TerminalCapabilityCategory final : public std::error_category {
 public:
  [[nodiscard]] const char* name() const noexcept override { return "terminal capability"; }
  [[nodiscard]] std::string message(int /*condition*/) const override {
    return "a colour capability of the terminal description cannot be expanded";
  }
};

}  // namespace

const std::error_category& terminal_capability_category() noexcept {
  // One shared object, because error categories are compared by address: two instances would make
  // equal errors differ.
  static const TerminalCapabilityCategory category;
  return category;
}

// Both sequences are obtained before anything is written, so a reset that cannot be expanded does
// not leave the terminal coloured. The enumerator's number is passed on as the colour number.
// Sequence, piece and reset then go out in one write.
void TerminalTarget::write_coloured(std::string_view piece, Colour colour) {
  const std::optional<std::string> set = colours_.set_foreground(static_cast<unsigned>(colour));
  const std::optional<std::string> reset = colours_.reset();
  if (!set || !reset) {
    // The value 1 only has to differ from 0, which an error_code treats as success.
    throw std::system_error(1, terminal_capability_category());
  }
  std::string text = *set;
  text += piece;
  text += *reset;
  write(text);
}

std::unique_ptr<OutputTarget> console_output_target(
    const platform::TerminfoEnvironment& environment) {
  // The description is searched for at the first coloured piece: a report
  // without colours never needs it, and without one the pieces go out plain.
  return std::make_unique<TerminalTarget>(platform::TerminalColours(environment));
}

// Opens the file or throws LogFileError, worded by whether the path itself was refused or opening
// it failed. When the constructor throws, the destructor does not run, so close() sees only a
// descriptor that was opened.
LogFile::LogFile(std::string path) : path_(std::move(path)) {
  internal::OutputFile file;
  // A path the user chose, written through links as a shell's redirection
  // would be.
  if (const std::error_code error =
          internal::open_output_file(path_, true, file, internal::Links::followed)) {
    throw LogFileError(error, internal::is_refusal(error)
                                  ? "--logfile names '" + path_ + "'"
                                  : "failed to create log file '" + path_ + "'");
  }
  fd_ = file.fd;
}

// A failed close of a file already written is not reported.
LogFile::~LogFile() { ::close(fd_); }

void LogFile::write(std::string_view text) {
  if (const int error = platform::write_all(fd_, text); error != 0) {
    throw LogFileError(error, "failed to write to log file '" + path_ + "'");
  }
}

// Builds one log entry: result, name and, when known, the time with three decimals. A test
// net::send that passed in 12 ms gives "ok net::send <0.012s>".
std::string log_entry(const TestDescriptor& test, const TestOutcome& outcome,
                      const std::optional<Duration>& run_time) {
  std::string line;
  switch (outcome.kind) {
    case TestOutcome::Kind::Passed:
      line = "ok";
      break;
    case TestOutcome::Kind::Failed:
      line = "failed";
      break;
    case TestOutcome::Kind::FailedWithMessage:
      line = "failed: " + outcome.message;
      break;
    case TestOutcome::Kind::Ignored:
      line = test.ignore_message ? "ignored: " + std::string(*test.ignore_message) : "ignored";
      break;
    case TestOutcome::Kind::Benchmarked:
      line = benchmark_samples_text(outcome.bench);
      break;
    case TestOutcome::Kind::TimeLimitExceeded:
      line = "failed (time limit exceeded)";
      break;
  }
  line += ' ';
  line += test.name;
  if (run_time) {
    line += " <" + seconds_text(*run_time, 3) + "s>";
  }
  line += '\n';
  return line;
}

// Builds the part of a line that stands before the result, such as "test parse - should panic ...
// ". Only benchmarks are padded to name_width.
std::string test_name_text(const TestDescriptor& test, std::size_t name_width) {
  const std::string_view mode = test_mode(test);
  std::string text = "test ";
  text += test.name;
  // The size test also guards the subtraction below, which is unsigned and would wrap to a huge
  // count for a name longer than the width.
  if (test.is_benchmark() && test.name.size() < name_width) {
    text.append(name_width - test.name.size(), ' ');
  }
  if (!mode.empty()) {
    text += " - ";
    text += mode;
  }
  text += " ... ";
  return text;
}

// Splits the value into groups of three digits from the billions down, keeping the rest in n.
// 1000005.5 gives "1,", then "000,", then "005.50". Groups above the first nonzero one are left
// out, while the last group is always written, so 0 gives "0.00".
std::string thousands_separated(double value) {
  std::string text;
  double n = value;
  for (const int power : {9, 6, 3, 0}) {
    const double base = std::pow(10.0, power);
    if (power == 0 || !text.empty() || n / base >= 1) {
      char piece[64];
      if (power > 0) {
        const std::uint64_t whole = saturating_u64(n) / static_cast<std::uint64_t>(base);
        // Once a higher group has been written, lower ones need their leading zeros. In the last
        // group the width of 6 counts the point and both decimals, leaving three digits before it.
        std::snprintf(piece, sizeof piece, text.empty() ? "%ju," : "%03ju,",
                      static_cast<std::uintmax_t>(whole));
      } else {
        std::snprintf(piece, sizeof piece, text.empty() ? "%.2f" : "%06.2f", n);
      }
      text += piece;
    }
    n = std::fmod(n, base);
  }
  return text;
}

// The median is right-aligned in 14 columns so that results line up: 1234.5 becomes "1,234.50"
// behind six blanks. A throughput of 0 is left out.
std::string benchmark_samples_text(const BenchSummary& summary) {
  char median[64];
  std::snprintf(median, sizeof median, "%14s", thousands_separated(summary.median_ns).c_str());
  std::string text = median;
  text += " ns/iter (+/- " + thousands_separated(summary.spread_ns) + ")";
  if (summary.mb_per_second != 0) {
    text += " = " + std::to_string(summary.mb_per_second) + " MB/s";
  }
  return text;
}

PrettyFormatter::PrettyFormatter(std::unique_ptr<OutputTarget> out, ConsoleOptions options)
    : out_(std::move(out)), options_(std::move(options)) {}

void PrettyFormatter::run_started(std::size_t test_count,
                                  std::optional<std::uint64_t> shuffle_seed) {
  write_run_header(*out_, test_count, shuffle_seed);
}

// With one thread the name is shown while the test runs and the line stays open for
// test_finished() to complete.
void PrettyFormatter::test_started(const TestDescriptor& test) {
  if (!options_.multithreaded) {
    out_->write(test_name_text(test, options_.name_width));
    line_open_ = true;
  }
}

void PrettyFormatter::test_running_long(const TestDescriptor& test) {
  write_running_long(*out_, test);
}

void PrettyFormatter::test_finished(const TestDescriptor& test, const TestOutcome& outcome,
                                    const std::optional<Duration>& run_time,
                                    std::string_view /*captured_output*/,
                                    const RunTally& /*tally*/) {
  // With several threads the name was held back until now, so name and result stand together and
  // lines of concurrent tests do not mix.
  if (options_.multithreaded) {
    out_->write(test_name_text(test, options_.name_width));
  }
  switch (outcome.kind) {
    case TestOutcome::Kind::Passed:
      coloured("ok", Colour::Green);
      break;
    case TestOutcome::Kind::Failed:
    case TestOutcome::Kind::FailedWithMessage:
      coloured("FAILED", Colour::Red);
      break;
    case TestOutcome::Kind::Ignored:
      coloured(test.ignore_message ? "ignored, " + std::string(*test.ignore_message)
                                   : std::string("ignored"),
               Colour::Yellow);
      break;
    case TestOutcome::Kind::Benchmarked:
      coloured("bench", Colour::Cyan);
      out_->write(": " + benchmark_samples_text(outcome.bench));
      break;
    case TestOutcome::Kind::TimeLimitExceeded:
      coloured("FAILED (time limit exceeded)", Colour::Red);
      break;
  }
  // From here this method ends the line itself, so run_interrupted() must not add another line
  // feed.
  line_open_ = false;
  if (options_.time_settings && run_time) {
    const std::string suffix = " <" + seconds_text(*run_time, 3) + "s>";
    const TimeLimits limits = options_.time_settings->limits_for(test.test_kind);
    // The critical limit is tested first, since a time beyond it would normally pass the warning
    // limit too. With limits of 0.5 and 1 second, 0.7 is yellow and 1.0 red. Without colour the
    // time is still printed, just plain.
    if (options_.use_colour && *run_time >= limits.critical) {
      coloured(suffix, Colour::Red);
    } else if (options_.use_colour && *run_time >= limits.warn) {
      coloured(suffix, Colour::Yellow);
    } else {
      out_->write(suffix);
    }
  }
  out_->write("\n");
}

void PrettyFormatter::coloured(std::string_view piece, Colour colour) {
  write_piece(*out_, options_.use_colour, piece, colour);
}

// The result is what the summary says: true only when the tally counts no failure. Each failure
// list is checked for itself, as the count may stem from just one of them and an empty section
// would mislead.
bool PrettyFormatter::run_finished(const RunTally& tally) {
  if (options_.show_output) {
    write_result_section(*out_, "successes", tally.successes);
  }
  if (tally.failed != 0) {
    if (!tally.failures.empty()) {
      write_result_section(*out_, "failures", tally.failures);
    }
    if (!tally.time_limit_failures.empty()) {
      write_result_section(*out_, "failures (time limit exceeded)", tally.time_limit_failures);
    }
  }
  write_summary(*out_, options_.use_colour, tally);
  return tally.failed == 0;
}

void PrettyFormatter::run_interrupted(const RunTally& /*tally*/,
                                      std::span<const TestDescriptor> /*still_running*/,
                                      std::string_view /*signal_name*/) {
  // Only a single-threaded run leaves a name without its result, so only then is there a line to
  // end.
  if (line_open_) {
    out_->write("\n");
    line_open_ = false;
  }
}

void PrettyFormatter::discovery_started() {}

void PrettyFormatter::test_discovered(const TestDescriptor& test, std::string_view kind_word) {
  write_discovered(*out_, test, kind_word);
}

void PrettyFormatter::discovery_finished(const ListCounts& counts) {
  std::string text;
  // The blank line separates the counts from the listed names; with nothing listed, "0 tests, 0
  // benchmarks" stands alone.
  if (counts.tests != 0 || counts.benchmarks != 0) {
    text += "\n";
  }
  text += std::to_string(counts.tests) + (counts.tests == 1 ? " test, " : " tests, ");
  text +=
      std::to_string(counts.benchmarks) + (counts.benchmarks == 1 ? " benchmark" : " benchmarks");
  text += "\n";
  out_->write(text);
}

TerseFormatter::TerseFormatter(std::unique_ptr<OutputTarget> out, ConsoleOptions options)
    : out_(std::move(out)), options_(std::move(options)) {}

void TerseFormatter::run_started(std::size_t test_count,
                                 std::optional<std::uint64_t> shuffle_seed) {
  // Kept for the progress counts and for the special case of a single test in run_finished().
  total_ = test_count;
  write_run_header(*out_, test_count, shuffle_seed);
}

void TerseFormatter::test_started(const TestDescriptor& test) {
  // Only a measured benchmark's name is padded, and only then announced.
  if (!options_.multithreaded && test.is_benchmark()) {
    out_->write(test_name_text(test, options_.name_width));
  }
}

void TerseFormatter::test_running_long(const TestDescriptor& test) {
  write_running_long(*out_, test);
}

void TerseFormatter::test_finished(const TestDescriptor& test, const TestOutcome& outcome,
                                   const std::optional<Duration>& /*run_time*/,
                                   std::string_view /*captured_output*/,
                                   const RunTally& /*tally*/) {
  switch (outcome.kind) {
    case TestOutcome::Kind::Passed:
      coloured(".", Colour::Green);
      progress_step();
      break;
    case TestOutcome::Kind::Ignored:
      coloured("i", Colour::Yellow);
      progress_step();
      break;
    case TestOutcome::Kind::Failed:
    case TestOutcome::Kind::FailedWithMessage:
    case TestOutcome::Kind::TimeLimitExceeded:
      // A failure gets a line of its own. The marks so far are closed with their count first, and
      // this test is added only afterwards, so that count does not include it.
      if (progress_column_ != 0) {
        end_progress_line();
      }
      ++test_count_;
      out_->write(std::string(test.name) + " --- ");
      coloured("FAILED", Colour::Red);
      out_->write("\n");
      break;
    case TestOutcome::Kind::Benchmarked:
      // With one thread test_started() has already written the name.
      if (options_.multithreaded) {
        out_->write(test_name_text(test, options_.name_width));
      }
      coloured("bench", Colour::Cyan);
      out_->write(": " + benchmark_samples_text(outcome.bench) + "\n");
      break;
  }
}

void TerseFormatter::coloured(std::string_view piece, Colour colour) {
  write_piece(*out_, options_.use_colour, piece, colour);
}

// Counts a mark and ends the line after 87 of them. With test_count_ at 87 and total_ at 200 the
// line closes with " 87/200", and the column starts again at 0.
void TerseFormatter::progress_step() {
  ++test_count_;
  ++progress_column_;
  if (progress_column_ % 88 == 87) {
    end_progress_line();
  }
}

void TerseFormatter::end_progress_line() {
  std::string line = " ";
  line += std::to_string(test_count_);
  line += '/';
  line += std::to_string(total_);
  line += '\n';
  out_->write(line);
  // Zero means that no marks are waiting on the line, which test_finished() and run_interrupted()
  // rely on.
  progress_column_ = 0;
}

bool TerseFormatter::run_finished(const RunTally& tally) {
  if (options_.show_output) {
    write_result_section(*out_, "successes", tally.successes);
  }
  if (tally.failed != 0) {
    write_result_section(*out_, "failures", tally.failures);
  }
  write_summary(*out_, options_.use_colour, tally);
  // A lone ignored test would show only an "i", so its reason is printed after the summary. This
  // needs a run of exactly one test and a message to show.
  if (total_ == 1 && tally.ignores.size() == 1 && tally.ignores.front().descriptor.ignore_message) {
    const TestDescriptor& only = tally.ignores.front().descriptor;
    out_->write("test: " + std::string(only.name) +
                ", ignore_message: " + std::string(*only.ignore_message) + "\n\n");
  }
  return tally.failed == 0;
}

void TerseFormatter::run_interrupted(const RunTally& /*tally*/,
                                     std::span<const TestDescriptor> /*still_running*/,
                                     std::string_view /*signal_name*/) {
  // A nonzero column means that marks stand on an unfinished line; it is ended without the usual
  // count.
  if (progress_column_ != 0) {
    out_->write("\n");
    progress_column_ = 0;
  }
}

void TerseFormatter::discovery_started() {}

void TerseFormatter::test_discovered(const TestDescriptor& test, std::string_view kind_word) {
  write_discovered(*out_, test, kind_word);
}

void TerseFormatter::discovery_finished(const ListCounts& /*counts*/) {}

}  // namespace quelt::harness
