#include "harness/console_report.hpp"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <system_error>
#include <vector>

#include "platform/io.hpp"

namespace quelt::harness {
namespace {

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

std::string seconds_text(Duration duration, int decimals) {
  const double seconds = std::chrono::duration<double>(duration).count();
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%.*f", decimals, seconds);
  return buffer;
}

// Decodes `bytes` as UTF-8, replacing every invalid sequence with U+FFFD.
std::string lossy_utf8(std::string_view bytes) {
  std::string text;
  text.reserve(bytes.size());
  std::size_t i = 0;
  const auto byte = [&](std::size_t at) { return static_cast<unsigned char>(bytes[at]); };
  while (i < bytes.size()) {
    const unsigned char lead = byte(i);
    std::size_t length = 0;
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    if (lead < 0x80) {
      text += static_cast<char>(lead);
      ++i;
      continue;
    }
    if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3;
      low = lead == 0xE0 ? 0xA0 : 0x80;
      high = lead == 0xED ? 0x9F : 0xBF;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4;
      low = lead == 0xF0 ? 0x90 : 0x80;
      high = lead == 0xF4 ? 0x8F : 0xBF;
    }
    // The longest valid prefix of the sequence is one replacement.
    std::size_t valid = 1;
    if (length > 0) {
      while (valid < length && i + valid < bytes.size()) {
        const unsigned char next = byte(i + valid);
        const unsigned char min = valid == 1 ? low : 0x80;
        const unsigned char max = valid == 1 ? high : 0xBF;
        if (next < min || next > max) {
          break;
        }
        ++valid;
      }
    }
    if (length > 0 && valid == length) {
      text.append(bytes.substr(i, length));
      i += length;
    } else {
      text += "\xEF\xBF\xBD";
      i += valid;
    }
  }
  return text;
}

void write_result_section(OutputTarget& out, std::string_view title,
                          const std::vector<TallyEntry>& entries) {
  out.write("\n" + std::string(title) + ":\n");
  std::string text;
  for (const TallyEntry& entry : entries) {
    if (entry.output.empty()) {
      continue;
    }
    text += "---- ";
    text += entry.descriptor.name;
    text += " stdout ----\n";
    text += lossy_utf8(entry.output);
    text += "\n";
  }
  if (!text.empty()) {
    out.write("\n");
    out.write(text);
  }
  out.write("\n" + std::string(title) + ":\n");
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
  if (options_.multithreaded) {
    out_->write(test_name_text(test));
  }
  switch (outcome.kind) {
    case TestOutcome::Kind::Passed:
      out_->write("ok");
      break;
    case TestOutcome::Kind::Failed:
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

}  // namespace quelt::harness
