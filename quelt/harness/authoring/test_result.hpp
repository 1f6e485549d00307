// What a test's entry returns, and the kinds of test: the part of the
// descriptors (test_descriptor.hpp) that test files use, without the
// standard headers that the descriptors need.
#pragma once

#include "quelt/harness/authoring/basics.hpp"

namespace quelt::harness {

// Selects a test's time limits and its class name in JUnit reports.
enum class TestKind : unsigned char {
  Unit = 0,
  Integration = 1,
  Documentation = 2,
  Unknown = 3,
};

// What a test's entry returns: success, or a failure text (a test that
// reported a failing termination status). A failing test usually does not
// return at all but raises a panic.
class TestResult {
 public:
  static TestResult success() noexcept { return TestResult(); }
  // The failure text: a C string, a std::string or any text with data()
  // and size().
  template <class Text>
    requires requires(const Text& text) { TextView(text); }
  static TestResult failure(const Text& text) {
    return TestResult(make_failure(TextView(text)));
  }
  // The failure of a test that ended with a non-zero termination status.
  static TestResult failure_with_status(int status);

  TestResult(const TestResult& other) : failure_(copy_failure(other.failure_)) {}
  TestResult(TestResult&& other) noexcept : failure_(other.failure_) { other.failure_ = nullptr; }
  TestResult& operator=(const TestResult& other);
  TestResult& operator=(TestResult&& other) noexcept;
  ~TestResult() {
    if (failure_ != nullptr) {
      drop_failure(failure_);
    }
  }

  [[nodiscard]] bool succeeded() const noexcept { return failure_ == nullptr; }
  // The text as the harness keeps it (a std::optional<std::string>, through
  // quelt/harness/authoring/test_descriptor.hpp).
  template <class Self = TestResult>
  [[nodiscard]] decltype(auto) failure_text() const noexcept {
    return failure_text_of(static_cast<const Self&>(*this));
  }

  struct Failure;  // the library's: the text

 private:
  TestResult() noexcept = default;
  explicit TestResult(Failure* failure) noexcept : failure_(failure) {}
  static Failure* make_failure(TextView text);
  static Failure* copy_failure(const Failure* failure);
  static void drop_failure(Failure* failure) noexcept;
  friend const Failure* failure_of(const TestResult& result) noexcept { return result.failure_; }

  Failure* failure_ = nullptr;
};

using TestEntry = TestResult (*)();

// A benchmark's entry: it is handed the bencher that times its body.
class Bencher;
using BenchEntry = void (*)(Bencher&);

// The entry of a test whose body passes by returning.
template <void (*Body)()>
TestResult test_entry() {
  Body();
  return TestResult::success();
}

// Throws the harness's TestSkipped (see quelt::skip).
[[noreturn]] void throw_skip(TextView reason);

}  // namespace quelt::harness

namespace quelt {

// Ends the running test as ignored, with `reason` as its message (for
// example when a device it needs is missing). Call it on the test's own
// thread: on a thread the test started it is an escaped exception.
template <class Reason>
  requires requires(const Reason& reason) { harness::TextView(reason); }
[[noreturn]] void skip(const Reason& reason) {
  harness::throw_skip(harness::TextView(reason));
}

}  // namespace quelt
