// The machine-readable reports: the JSON event stream, one JSON object per
// line, each line complete when it is written.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "harness/console_report.hpp"
#include "harness/events.hpp"

namespace quelt::harness {

// What the JSON stream takes from the run settings. Whether run times are
// measured needs no setting: a result line carries "exec_time" exactly when
// its record has a run time.
struct JsonOptions {
  bool show_output = false;  // also passed tests' captured output
};

// Writes every event as one JSON line through one write of `out`; a failed
// write throws std::system_error. Text values are made valid UTF-8 (U+FFFD
// for invalid sequences) and escaped, so every line is valid JSON.
class JsonFormatter final : public ReportFormatter {
 public:
  // Throws std::invalid_argument when `out` is null.
  JsonFormatter(std::unique_ptr<OutputTarget> out, JsonOptions options);

  void run_started(std::size_t test_count, std::optional<std::uint64_t> shuffle_seed) override;
  void test_started(const TestDescriptor& test) override;
  void test_running_long(const TestDescriptor& test) override;
  void test_finished(const TestDescriptor& test, const TestOutcome& outcome,
                     const std::optional<Duration>& run_time, std::string_view captured_output,
                     const RunTally& tally) override;
  [[nodiscard]] bool run_finished(const RunTally& tally) override;
  void discovery_started() override;
  void test_discovered(const TestDescriptor& test, std::string_view kind_word) override;
  void discovery_finished(const ListCounts& counts) override;

 private:
  std::unique_ptr<OutputTarget> out_;
  JsonOptions options_;
};

}  // namespace quelt::harness
