// How a test executable registers its tests with the harness: one constant
// TestDescriptor per test, gathered in a constant table (sorted by name) that
// the executable's hand-off entry passes to harness_entry (quelt/harness/frontend/driver.hpp).
//
//   void adds_small_numbers() { ... }   // fails by raising a panic
//
//   constexpr quelt::harness::TestDescriptor adds_small_numbers_test{
//       .name = "tests::adds_small_numbers",
//       .source_path = "src/bin/adder",
//       .start_line = 12, .start_col = 6, .end_line = 12, .end_col = 24,
//       .run = quelt::harness::test_entry<adds_small_numbers>,
//   };
//   constexpr const quelt::harness::TestDescriptor* tests[] = {&adds_small_numbers_test};
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "quelt/harness/authoring/test_result.hpp"

namespace quelt::harness {

// What a test must do to pass.
struct ExpectNoPanic {
  friend constexpr bool operator==(ExpectNoPanic, ExpectNoPanic) = default;
};
struct ExpectPanic {
  friend constexpr bool operator==(ExpectPanic, ExpectPanic) = default;
};
struct ExpectPanicContaining {
  std::string_view expected;
  friend constexpr bool operator==(ExpectPanicContaining, ExpectPanicContaining) = default;
};
using ShouldPanic = std::variant<ExpectNoPanic, ExpectPanic, ExpectPanicContaining>;

// What quelt::skip throws: the test ends as ignored, with `reason` as its
// message. Like a panic, it derives from no standard exception, so that a
// `catch (const std::exception&)` in the test does not stop it.
struct TestSkipped {
  std::string reason;
};

// The failure text of a result (TestResult::failure_text()).
struct TestResult::Failure {
  std::optional<std::string> text;
};
const std::optional<std::string>& failure_text_of(const TestResult& result) noexcept;

// A benchmark that a run without benchmarks turns into a test: its body runs
// once instead of being measured.
struct RunOnceBenchmark {
  BenchEntry bench = nullptr;
};

// One case of a registered group of tests (a table of cases, or a list of
// types): the group's entry and the index of the case in it.
struct CaseEntry {
  TestResult (*run)(std::size_t index) = nullptr;
  std::size_t index = 0;
};

// What an entry runs: a test function or a benchmark function as registered,
// a benchmark turned into a run-once test by the front end, or one case of a
// group.
using TestFunction = std::variant<TestEntry, BenchEntry, RunOnceBenchmark, CaseEntry>;

struct TestDescriptor {
  std::string_view name;                           // module path and function, joined by "::"
  bool ignore = false;                             // skipped unless ignored tests are asked for
  std::optional<std::string_view> ignore_message;  // shown for an ignored test
  std::string_view source_path;                    // workspace-relative, without extension
  std::size_t start_line = 0;                      // line of the test function's name
  std::size_t start_col = 0;                       // its first column, counted from 1
  std::size_t end_line = 0;
  std::size_t end_col = 0;  // just past the name's last character
  ShouldPanic should_panic = ExpectNoPanic{};
  bool expects_compile_failure = false;  // shown as the mode "compile fail"
  bool compile_only = false;             // shown as the mode "compile"
  TestKind test_kind = TestKind::Unknown;
  TestFunction run = TestEntry{nullptr};

  // A benchmark function that is measured (not one turned into a test).
  [[nodiscard]] bool is_benchmark() const noexcept {
    return std::holds_alternative<BenchEntry>(run);
  }
};

}  // namespace quelt::harness

