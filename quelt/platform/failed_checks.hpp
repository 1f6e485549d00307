// Checks that fail without ending their test (the QUELT_EXPECT forms): the
// report is written where a panic's report would go, the test goes on, and
// the harness fails it once its body has ended.
//
//   "\nthread '{name}' ({tid}) failed a check at {file}:{line}:{column}:\n{message}\n"
#pragma once

#include <atomic>
#include <memory>
#include <string_view>

#include "quelt/platform/source_position.hpp"

namespace quelt::platform {

// The failed checks of one test, shared by the threads that work for it.
struct FailedChecks {
  std::atomic<unsigned> count{0};
  // Failed checks that panicked (the QUELT_ASSERT forms), outside a check
  // that expected the panic: one whose panic was caught before the test's
  // end fails the test all the same.
  std::atomic<unsigned> fatal{0};
};

// Writes the report of a failed check and counts it for the test that the
// calling thread works for (when it works for one).
void report_failed_check(std::string_view message, const SourcePosition& where);

// Counts a failed check that panics (the QUELT_ASSERT forms) for the test
// the calling thread works for, before the panic, which code under test may
// catch: a test whose body returns after it fails all the same.
void count_failed_fatal_check() noexcept;

// How many such checks have failed on the calling thread.
[[nodiscard]] unsigned fatal_checks_on_this_thread() noexcept;

// Takes back the fatal checks that failed on the calling thread since it
// had `since`: their panic was not caught on the way, but expected (by a
// check that expects a panic) or ended a thread the test started (whose
// own ending reports it).
void take_back_fatal_checks(unsigned since) noexcept;

// The failed checks of the test the calling thread works for, or null.
[[nodiscard]] const std::shared_ptr<FailedChecks>& current_failed_checks() noexcept;

// Makes `checks` the calling thread's for the scope's lifetime.
class FailedChecksScope {
 public:
  explicit FailedChecksScope(std::shared_ptr<FailedChecks> checks) noexcept;
  ~FailedChecksScope();
  FailedChecksScope(const FailedChecksScope&) = delete;
  FailedChecksScope& operator=(const FailedChecksScope&) = delete;

 private:
  std::shared_ptr<FailedChecks> checks_;
  const std::shared_ptr<FailedChecks>* previous_;
};

}  // namespace quelt::platform
