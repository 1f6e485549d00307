// Running out of memory. A test whose own allocation fails fails like any
// other test: the std::bad_alloc that escapes its body is reported as its
// panic. When the harness itself cannot allocate (the run loop, a worker
// delivering its test's record, the report of an escaped exception, the
// capture of what a test prints, the terminate handler), nothing more can be
// reported the usual way. The process then writes one line on standard
// error, for example
//
//   "error: the test harness ran out of memory while running: tests::a, tests::b\n"
//
// (" while running: ..." only while tests are running, named as the crash
// line names them), and ends at once with status 101: no unwinding, no exit
// handlers, since other threads may hold the locks those would need and may
// be running out of memory too. The line is gathered in a fixed buffer and
// written with write(2); it is written once per process and never after
// another fatal report (see crash_report.hpp). A test still running leaves
// its captured output unreported, and the premature-exit file stays.
#pragma once

#include <new>
#include <utility>

namespace quelt::platform {

// Writes the out-of-memory line and ends the process with status 101. A
// thread that comes second, while the process's fatal report is being
// written by another, writes nothing and waits for that one to end the
// process. Allocates nothing; async-signal-safe.
[[noreturn]] void report_out_of_memory() noexcept;

// Returns what `body` returns; a std::bad_alloc escaping it is the harness's
// own and ends the process through report_out_of_memory.
template <class Body>
decltype(auto) exit_on_out_of_memory(Body&& body) {
  try {
    return std::forward<Body>(body)();
  } catch (const std::bad_alloc&) {
    report_out_of_memory();
  }
}

}  // namespace quelt::platform
