#include "quelt/platform/failed_checks.hpp"

#include <unistd.h>

#include <string>
#include <utility>

#include "quelt/platform/forked_child.hpp"
#include "quelt/platform/io.hpp"
#include "quelt/platform/output_capture.hpp"
#include "quelt/platform/thread_identity.hpp"

namespace quelt::platform {
namespace {

// The innermost scope's checks. A plain pointer: a thread-local object with
// a destructor would make the C library allocate at its first use on each
// thread, which may fail when memory runs out.
[[gnu::tls_model("initial-exec")]] thread_local const std::shared_ptr<FailedChecks>* current =
    nullptr;
const std::shared_ptr<FailedChecks> none;

}  // namespace

void report_failed_check(std::string_view message, const SourcePosition& where) {
  const std::optional<std::string_view> name = current_thread_name();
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
  if (current != nullptr && *current) {
    (*current)->count.fetch_add(1, std::memory_order_relaxed);
  }
  // A child that a test forked ends at once, its status saying that a
  // check failed: its report above is all the run would learn of it.
  if (in_forked_child()) {
    end_forked_child(true);
  }
}

namespace {

// The fatal checks that have failed on this thread, less those taken back.
[[gnu::tls_model("initial-exec")]] thread_local unsigned fatal_checks_here = 0;

}  // namespace

void count_failed_fatal_check() noexcept {
  ++fatal_checks_here;
  if (current != nullptr && *current) {
    (*current)->fatal.fetch_add(1, std::memory_order_relaxed);
  }
}

unsigned fatal_checks_on_this_thread() noexcept { return fatal_checks_here; }

void take_back_fatal_checks(unsigned since) noexcept {
  if (fatal_checks_here <= since) {
    return;
  }
  const unsigned taken = fatal_checks_here - since;
  fatal_checks_here = since;
  if (current != nullptr && *current) {
    // Never below zero: some of them may have counted for no test.
    std::atomic<unsigned>& fatal = (*current)->fatal;
    unsigned count = fatal.load(std::memory_order_relaxed);
    while (!fatal.compare_exchange_weak(count, count > taken ? count - taken : 0,
                                        std::memory_order_relaxed)) {
    }
  }
}

const std::shared_ptr<FailedChecks>& current_failed_checks() noexcept {
  return current != nullptr ? *current : none;
}

FailedChecksScope::FailedChecksScope(std::shared_ptr<FailedChecks> checks) noexcept
    : checks_(std::move(checks)), previous_(std::exchange(current, &checks_)) {}

FailedChecksScope::~FailedChecksScope() { current = previous_; }

}  // namespace quelt::platform
