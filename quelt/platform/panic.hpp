// Panics: the way a failure leaves the code that detects it.
//
// A panic first writes its report (the thread, the position, the message and
// the backtrace part) and then travels as a C++ exception of type Panic up to
// a boundary that catches it: a test's boundary in the harness, a thread's
// start routine, or the runtime start. Panic deliberately does not derive
// from std::exception, so a `catch (const std::exception&)` in code under
// test cannot swallow it.
//
// The report goes to the panicking thread's output capture when one is
// installed (see output_capture.hpp), else to standard error:
//
//   "\nthread '{name}' ({tid}) panicked at {file}:{line}:{column}:\n{message}\n"
//
// then, with backtraces off, the note line once per process, or a stack
// backtrace. A process-wide lock keeps concurrent reports whole.
#pragma once

#include <exception>
#include <string>
#include <string_view>

#include "quelt/platform/source_position.hpp"

namespace quelt::platform {

// The environment setting that turns backtraces on: unset or "0" is off,
// "full" is a full backtrace, any other value a short one. Read once, at the
// first report of the process.
inline constexpr std::string_view backtrace_variable = "QUELT_BACKTRACE";

class Panic {
 public:
  Panic(std::string message, SourcePosition where) : message_(std::move(message)), where_(where) {}

  [[nodiscard]] const std::string& message() const noexcept { return message_; }
  [[nodiscard]] const SourcePosition& where() const noexcept { return where_; }

 private:
  std::string message_;
  SourcePosition where_;
};

// Writes the report of a panic at `where` and throws Panic. A panic raised
// while this thread is already unwinding from another exception cannot be
// thrown: its report carries a full backtrace and the process aborts.
[[noreturn]] void panic(std::string message, const SourcePosition& where);

// Between these calls (which nest), panics raised on the calling thread
// write no report: a check that runs a statement expecting a panic or an
// exception reports what it caught on its own, when that fails it.
void begin_quiet_panics() noexcept;
void end_quiet_panics() noexcept;

// Writes the report of a failure that did not start as a panic (a foreign
// C++ exception that reached a boundary) without throwing anything.
void report_panic(std::string_view message, const SourcePosition& where);

// Describes an exception caught at a boundary: the message of a Panic, the
// what() of a std::exception, or for any other type "uncaught exception of
// type `T`" with T demangled. `has_text` tells whether the payload was text.
struct ExceptionDescription {
  std::string text;
  bool has_text = false;
  std::string type_name;  // demangled type of the payload
  bool is_panic = false;  // a Panic, whose report is already written
};
ExceptionDescription describe_exception(const std::exception_ptr& error);

// Handles an exception that reached a boundary: a Panic has reported itself;
// anything else is reported now, at `where`. Returns the description. A
// report that cannot allocate ends the process with the out-of-memory line
// (out_of_memory.hpp).
ExceptionDescription report_escaped_exception(const std::exception_ptr& error,
                                              const SourcePosition& where);

// The outermost frame that short backtraces show: frames below a call made
// through this function (the harness and the runtime start) are left out.
[[gnu::noinline]] void run_with_short_backtrace(void (*body)(void*), void* context);

template <class Body>
void run_with_short_backtrace(Body& body) {
  run_with_short_backtrace([](void* context) { (*static_cast<Body*>(context))(); }, &body);
}

// Makes std::terminate (an exception that reached a noexcept boundary) end
// the process the way an uncatchable panic does: the thread's captured
// output on standard output, a report of any failure that has not reported
// itself, then abort; when that report cannot allocate, the out-of-memory
// line and status 101 instead. Installed by the runtime start.
void install_terminate_handler();

// Whether a panic report has been written by this process (for tests).
bool any_panic_reported() noexcept;

}  // namespace quelt::platform
