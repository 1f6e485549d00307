/*
 * Turns the events of a test run, or of a listing, into plain console text. Each event method of
 * the formatter builds its pieces and passes them to the output target, which sends them to
 * standard output or throws. In a run the calls come as a header, then a start and a finish per
 * test, then the closing sections and summary drawn from the tally. The start and finish methods
 * share one result line, and the multithreaded option decides which of them writes its first half.
 */
#include "harness/console_report.hpp"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <system_error>
#include <vector>

#include "harness/internal/utf8.hpp"
#include "platform/io.hpp"

namespace quelt::harness {
namespace {

// The order of the checks is the precedence: an ignored test shows no mode even if it should
// panic, and a test that should panic shows that before either compile mode. An empty result means
// no suffix.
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

// The precision is passed through the `*` in the format, so 1234 ms with 2 decimals gives "1.23".
std::string seconds_text(Duration duration, int decimals) {
  const double seconds = std::chrono::duration<double>(duration).count();
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%.*f", decimals, seconds);
  return buffer;
}

// The title is written twice: first above the captured outputs, in the order of the entries, then
// above the sorted list of names.
void write_result_section(OutputTarget& out, std::string_view title,
                          const std::vector<TallyEntry>& entries) {
  out.write("\n" + std::string(title) + ":\n");
  std::string text;
  for (const TallyEntry& entry : entries) {
    // A test without output gets no block here but is still named in the list below.
    if (entry.output.empty()) {
      continue;
    }
    text += "---- ";
    text += entry.descriptor.name;
    text += " stdout ----\n";
    text += internal::lossy_utf8(entry.output);
    text += "\n";
  }
  if (!text.empty()) {
    out.write("\n");
    out.write(text);
  }
  out.write("\n" + std::string(title) + ":\n");
  // Sorting views leaves the tally's own order untouched.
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

// The verdict depends on the failed count alone, so a run in which everything was ignored or
// filtered out is still "ok".
void write_summary(OutputTarget& out, const RunTally& tally) {
  out.write("\ntest result: ");
  out.write(tally.failed == 0 ? "ok" : "FAILED");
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

}  // namespace

void StdoutTarget::write(std::string_view piece) {
  // The call returns an error number, with 0 for success, and that number becomes the exception's
  // code.
  if (const int error = platform::write_all(STDOUT_FILENO, piece); error != 0) {
    throw std::system_error(error, std::generic_category(), "failed to write to stdout");
  }
}

std::string test_name_text(const TestDescriptor& test) {
  const std::string_view mode = test_mode(test);
  std::string text = "test ";
  text += test.name;
  if (!mode.empty()) {
    text += " - ";
    text += mode;
  }
  text += " ... ";
  return text;
}

PrettyFormatter::PrettyFormatter(std::unique_ptr<OutputTarget> out, ConsoleOptions options)
    : out_(std::move(out)), options_(options) {}

void PrettyFormatter::run_started(std::size_t test_count,
                                  std::optional<std::uint64_t> shuffle_seed) {
  std::string header =
      "\nrunning " + std::to_string(test_count) + (test_count == 1 ? " test" : " tests");
  if (shuffle_seed) {
    header += " (shuffle seed: " + std::to_string(*shuffle_seed) + ")";
  }
  header += "\n";
  out_->write(header);
}

void PrettyFormatter::test_started(const TestDescriptor& test) {
  // With one thread the name goes out before the test runs, so the console shows which test is in
  // progress. With several, another test's result could land behind it, so the name waits for the
  // finish.
  if (!options_.multithreaded) {
    out_->write(test_name_text(test));
  }
}

void PrettyFormatter::test_running_long(const TestDescriptor& test) {
  out_->write("test " + std::string(test.name) + " has been running for over 60 seconds\n");
}

void PrettyFormatter::test_finished(const TestDescriptor& test, const TestOutcome& outcome,
                                    const std::optional<Duration>& /*run_time*/,
                                    std::string_view /*captured_output*/,
                                    const RunTally& /*tally*/) {
  // Must stay the exact opposite of the condition in test_started, or names would appear twice or
  // not at all.
  if (options_.multithreaded) {
    out_->write(test_name_text(test));
  }
  switch (outcome.kind) {
    case TestOutcome::Kind::Passed:
      out_->write("ok");
      break;
    case TestOutcome::Kind::Failed:
    // The failure message is not shown on this line; both kinds read the same.
    case TestOutcome::Kind::FailedWithMessage:
      out_->write("FAILED");
      break;
    case TestOutcome::Kind::Ignored:
      out_->write(test.ignore_message ? "ignored, " + std::string(*test.ignore_message)
                                      : std::string("ignored"));
      break;
    case TestOutcome::Kind::Benchmarked:
      out_->write("bench");
      break;
    case TestOutcome::Kind::TimeLimitExceeded:
      out_->write("FAILED (time limit exceeded)");
      break;
  }
  out_->write("\n");
}

// Sections come before the summary so that the verdict ends the report. The returned value uses
// the same test as the printed verdict, so the two agree.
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
  write_summary(*out_, tally);
  return tally.failed == 0;
}

void PrettyFormatter::discovery_started() {}

void PrettyFormatter::test_discovered(const TestDescriptor& test, std::string_view kind_word) {
  out_->write(std::string(test.name) + ": " + std::string(kind_word) + "\n");
}

void PrettyFormatter::discovery_finished(const ListCounts& counts) {
  std::string text;
  // The blank line sets the totals apart from the listed names; an empty listing gives just "0
  // tests, 0 benchmarks".
  if (counts.tests != 0 || counts.benchmarks != 0) {
    text += "\n";
  }
  text += std::to_string(counts.tests) + (counts.tests == 1 ? " test, " : " tests, ");
  text +=
      std::to_string(counts.benchmarks) + (counts.benchmarks == 1 ? " benchmark" : " benchmarks");
  text += "\n";
  out_->write(text);
}

}  // namespace quelt::harness
