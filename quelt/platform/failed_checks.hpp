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
};

// Writes the report of a failed check and counts it for the test that the
// calling thread works for (when it works for one).
void report_failed_check(std::string_view message, const SourcePosition& where);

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
