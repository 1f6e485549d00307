// The console report: the pretty formatter (one line per test) and the
// output target it writes through.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "harness/events.hpp"

namespace quelt::harness {

// Where a report goes. Every piece is written at once (nothing is buffered
// across pieces); a failed write throws std::system_error.
class OutputTarget {
 public:
  virtual ~OutputTarget() = default;
  virtual void write(std::string_view piece) = 0;
};

// Standard output, written through its descriptor.
class StdoutTarget final : public OutputTarget {
 public:
  void write(std::string_view piece) override;
};

struct ConsoleOptions {
  bool multithreaded = false;
  bool show_output = false;
};

class PrettyFormatter final : public ReportFormatter {
 public:
  PrettyFormatter(std::unique_ptr<OutputTarget> out, ConsoleOptions options);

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
  ConsoleOptions options_;
};

// "test {name} ... " or "test {name} - {mode} ... ".
std::string test_name_text(const TestDescriptor& test);

}  // namespace quelt::harness
