#include "quelt/platform/forked_child.hpp"

#include <pthread.h>
#include <unistd.h>

#include <atomic>

#include "quelt/platform/output_capture.hpp"
#include "quelt/platform/process_start.hpp"

namespace quelt::platform {
namespace {

// The process that runs tests, once a run has started, and whether this
// process is a child forked from it.
std::atomic<pid_t> run_process{0};
std::atomic<bool> forked{false};
[[gnu::tls_model("initial-exec")]] thread_local bool forking_thread = false;

// Runs in the child, on the thread that called fork(), before fork returns.
void on_fork_child() noexcept {
  if (run_process.load(std::memory_order_relaxed) == 0) {
    return;  // no run: nothing to step aside from
  }
  forked.store(true, std::memory_order_relaxed);
  forking_thread = true;
  // The parent's test captured what this thread printed; the child's own
  // output goes to its descriptors.
  (void)set_current_capture(nullptr);
}

// Registered while the program starts, before any test can fork.
[[maybe_unused]] const bool registered = [] {
  (void)::pthread_atfork(nullptr, nullptr, on_fork_child);
  return true;
}();

}  // namespace

void note_run_process() noexcept {
  forked.store(false, std::memory_order_relaxed);
  run_process.store(::getpid(), std::memory_order_relaxed);
}

bool in_forked_child() noexcept {
  // The mark is set in the child before fork() returns there; a signal may
  // come sooner, and the process number tells then.
  const pid_t runs_tests = run_process.load(std::memory_order_relaxed);
  return runs_tests != 0 && (forked.load(std::memory_order_relaxed) || ::getpid() != runs_tests);
}

bool forked_on_this_thread() noexcept { return forking_thread && in_forked_child(); }

void end_forked_child(bool failed) noexcept {
  try {
    flush_standard_streams();
  } catch (...) {
    // A stream that throws on failure: the status still says how it ended.
  }
  ::_exit(failed ? exit_failure : exit_success);
}

}  // namespace quelt::platform
