// The machine-readable reports: the JSON event stream, one JSON object per
// line, each line complete when it is written; and the JUnit XML document,
// one line written when the run ends.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quelt/harness/reports/console_report.hpp"
#include "quelt/harness/run/events.hpp"
#include "quelt/harness/internal/json.hpp"

namespace quelt::harness {

// What the JSON stream takes from the run settings. Whether run times are
// measured needs no setting: a result line carries "exec_time" exactly when
// its record has a run time.
struct JsonOptions {
  bool show_output = false;  // also passed tests' captured output
  // Discovered tests end with "test_kind": "unit", "integration",
  // "documentation" or "unknown".
  bool list_test_kind = false;
};

// Writes every event as one JSON line through one write of `out`, except a
// line longer than 64 KiB (one that carries long captured output), which
// is written in pieces of about that size as it is escaped; a failed write
// throws std::system_error. Text values are made valid UTF-8 (U+FFFD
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
  internal::JsonLine new_line();

  std::unique_ptr<OutputTarget> out_;
  JsonOptions options_;
};

// The class name and test name of a test case in a JUnit document, taken
// from the test's name by its kind:
//   Unit           "a::b::c" -> "a::b", "c"; a name without "::" -> "crate", the name
//   Integration    "integration", the whole name
//   Documentation  "src/lib.hpp - Matrix::rows (line 12)" -> "src/lib.hpp",
//                  "Matrix::rows (line 12)": split at the last " - ", both
//                  parts without surrounding white space; a name without
//                  " - " -> "documentation", the whole name
//   Unknown        "unknown", the whole name
struct JunitCaseNames {
  std::string class_name;
  std::string test_name;
};
JunitCaseNames junit_case_names(std::string_view name, TestKind kind);

struct JunitOptions {
  bool show_output = false;  // also passed tests' captured output
  // Discovered tests end with "test_kind": "unit", "integration",
  // "documentation" or "unknown".
  bool list_test_kind = false;
};

// Writes the XML declaration when the run starts and the rest of the
// document, on the same line, when it ends; in between it only keeps the
// results. The rest is written in pieces of about 64 KiB (one write when it
// is shorter); a failed write throws std::system_error. Every text is made
// valid UTF-8 and XML-safe first (see internal/xml.hpp), so the document is
// well-formed whatever the tests are named or print.
//
// The captured output is not copied: it is read back from the tally that
// run_finished receives, which must be the one that each test_finished saw
// before the result was counted in it (as dispatch() keeps it).
//
// A run ended by a stop signal still gets a whole document: the finished
// tests, then each test still running as a test case holding an
// `<error message="..." type="signal"/>` that names the signal.
//
// List mode never uses this formatter: its discovery operations write
// nothing.
class JunitFormatter final : public ReportFormatter {
 public:
  // Throws std::invalid_argument when `out` is null.
  JunitFormatter(std::unique_ptr<OutputTarget> out, JunitOptions options);

  void run_started(std::size_t test_count, std::optional<std::uint64_t> shuffle_seed) override;
  void test_started(const TestDescriptor& test) override;
  void test_running_long(const TestDescriptor& test) override;
  void test_finished(const TestDescriptor& test, const TestOutcome& outcome,
                     const std::optional<Duration>& run_time, std::string_view captured_output,
                     const RunTally& tally) override;
  [[nodiscard]] bool run_finished(const RunTally& tally) override;
  void run_interrupted(const RunTally& tally, std::span<const TestDescriptor> still_running,
                       std::string_view signal_name) override;
  void discovery_started() override;
  void test_discovered(const TestDescriptor& test, std::string_view kind_word) override;
  void discovery_finished(const ListCounts& counts) override;

 private:
  // Where the tally keeps an entry's captured output.
  enum class OutputIn : std::uint8_t { Nowhere, Successes, Failures };
  struct Entry {
    JunitCaseNames names;
    TestOutcome outcome;
    Duration run_time;      // zero when the test was not timed
    std::string test_name;  // the descriptor's, to find the output again
    OutputIn output_in = OutputIn::Nowhere;
    std::size_t output_index = 0;
  };

  void write_document(const RunTally& tally, std::span<const TestDescriptor> still_running,
                      std::string_view signal_name);
  [[nodiscard]] std::string_view captured_output(const Entry& entry, const RunTally& tally) const;

  std::unique_ptr<OutputTarget> out_;
  JunitOptions options_;
  std::vector<Entry> entries_;  // in the order the results came
};

}  // namespace quelt::harness
