// A child that a test forks without exec runs the harness's code too: the
// rest of the test body and the code around it, its exit handlers, its
// signal handlers. None of that is the run's: the run lives in the parent.
// In a forked child the harness steps aside. Its exit, stop-signal and
// crash handling let the child end as any process would, and a child that
// leaves the code of a test (returns from the test body, panics) or fails a
// check ends at once with a status of its own, writing nothing into the
// run's reports:
//
//   0    the child left the test body
//   101  a check failed, or a panic or an exception ended the body
//
// What the child prints is not captured: it reaches the child's own
// descriptors, as the output of any program the test starts does.
#pragma once

namespace quelt::platform {

// Notes the calling process as the one that runs tests: called when a run
// starts. Before, no process is a forked child in this sense.
void note_run_process() noexcept;

// Whether this process is a child forked (by fork(), not followed by exec)
// from the process that runs tests. Async-signal-safe.
[[nodiscard]] bool in_forked_child() noexcept;

// Whether the calling thread is the one that forked this child: in a
// child, the thread that goes on in the code the parent's thread ran.
[[nodiscard]] bool forked_on_this_thread() noexcept;

// Ends a forked child that has left the code of a test or failed a check:
// the standard streams flushed, no exit handlers run, status 101 when
// `failed`, else 0.
[[noreturn]] void end_forked_child(bool failed) noexcept;

}  // namespace quelt::platform
