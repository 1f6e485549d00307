/*
 * Reports a failed check and returns to the caller: the text goes to the thread's capture buffer,
 * or to standard error without one, and the thread's current counter, if set, goes up.
 */
#include "platform/failed_checks.hpp"

#include <unistd.h>

#include <string>
#include <utility>

#include "platform/io.hpp"
#include "platform/output_capture.hpp"
#include "platform/thread_identity.hpp"

namespace quelt::platform {
namespace {

thread_local std::shared_ptr<FailedChecks> current;

}  // namespace

void report_failed_check(std::string_view message, const SourcePosition& where) {
  const std::optional<std::string_view> name = current_thread_name();
  // Built whole before it is output, so that a single append keeps it together when other threads
  // share the buffer.
  std::string report = "\nthread '";
  report += name ? *name : "<unnamed>";
  report += "' (";
  report += std::to_string(current_thread_id());
  report += ") failed a check at ";
  report += to_string(where);
  report += ":\n";
  report += message;
  report += '\n';
  if (const std::shared_ptr<CaptureBuffer>& capture = current_capture()) {
    capture->append(report);
  } else {
    (void)write_all(STDERR_FILENO, report);
  }
  if (current) {
    current->count.fetch_add(1, std::memory_order_relaxed);
  }
}

const std::shared_ptr<FailedChecks>& current_failed_checks() noexcept { return current; }

// Scopes nest: each keeps the counter it replaced, so they must end in reverse order, on the
// thread that made them.
FailedChecksScope::FailedChecksScope(std::shared_ptr<FailedChecks> checks) noexcept
    : previous_(std::exchange(current, std::move(checks))) {}

FailedChecksScope::~FailedChecksScope() { current = std::move(previous_); }

}  // namespace quelt::platform
