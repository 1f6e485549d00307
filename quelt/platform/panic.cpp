#include "quelt/platform/panic.hpp"

#include <cxxabi.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <new>
#include <typeinfo>

#include "quelt/platform/backtrace.hpp"
#include "quelt/platform/io.hpp"
#include "quelt/platform/out_of_memory.hpp"
#include "quelt/platform/output_capture.hpp"
#include "quelt/platform/stdout_diversion.hpp"
#include "quelt/platform/thread_identity.hpp"

namespace quelt::platform {
namespace {

// Orders reports across threads, from the header to the end of the
// backtrace part.
std::mutex report_mutex;
// Set by the first report that carries the backtrace note.
std::atomic<bool> note_written{false};
std::atomic<bool> any_report{false};
// The depth of begin_quiet_panics calls on this thread (a plain integer: no
// allocation at a thread's first use).
[[gnu::tls_model("initial-exec")]] thread_local unsigned quiet_depth = 0;

BacktraceStyle configured_backtrace_style() {
  // Read at the first report and kept for the rest of the process.
  static const BacktraceStyle style = [] {
    const char* value = std::getenv(std::string(backtrace_variable).c_str());
    if (value == nullptr || std::string_view(value) == "0") {
      return BacktraceStyle::Off;
    }
    return std::string_view(value) == "full" ? BacktraceStyle::Full : BacktraceStyle::Short;
  }();
  return style;
}

// Where the report of this thread goes: its capture, or standard error.
class ReportSink {
 public:
  explicit ReportSink(std::shared_ptr<CaptureBuffer> capture) : capture_(std::move(capture)) {}

  void write(std::string_view bytes) {
    if (capture_) {
      capture_->append(bytes);
    } else {
      (void)write_all(STDERR_FILENO, bytes);  // nowhere left to report a failed report
    }
  }

 private:
  std::shared_ptr<CaptureBuffer> capture_;
};

std::string demangled_type_name(const std::type_info* type) {
  if (type == nullptr) {
    return "<unknown>";
  }
  int status = 0;
  char* demangled = abi::__cxa_demangle(type->name(), nullptr, nullptr, &status);
  if (status != 0 || demangled == nullptr) {
    return type->name();
  }
  std::string text(demangled);
  std::free(demangled);
  return text;
}

void write_report(std::string_view message, const SourcePosition& where, BacktraceStyle style,
                  const std::shared_ptr<CaptureBuffer>& capture) {
  const std::optional<std::string_view> name = current_thread_name();
  std::string head = "\nthread '";
  head += name ? *name : "<unnamed>";
  head += "' (";
  head += std::to_string(current_thread_id());
  head += ") panicked at ";
  head += to_string(where);
  head += ":\n";

  ReportSink sink(capture);
  const std::lock_guard lock(report_mutex);
  any_report.store(true, std::memory_order_relaxed);
  // The header and message go out as one piece when they are short, so that
  // even a reader of a raw stream sees them whole.
  constexpr std::size_t one_write_limit = 512;
  if (head.size() + message.size() + 1 <= one_write_limit) {
    head += message;
    head += '\n';
    sink.write(head);
  } else {
    sink.write(head);
    sink.write(message);
    sink.write("\n");
  }
  if (style == BacktraceStyle::Off) {
    if (!note_written.exchange(true)) {
      std::string note = "note: run with `";
      note += backtrace_variable;
      note += "=1` environment variable to display a backtrace\n";
      sink.write(note);
    }
  } else {
    sink.write(render_backtrace(style));
  }
}

// A panic that cannot travel (raised while this thread unwinds from another
// exception) ends the process. What the thread's test printed so far goes to
// standard output first, and both standard streams stay locked so that
// nothing of another thread follows the report.
// The first steps of ending the process from a thread: what its test
// captured goes to standard output, capture is off for it, and both stdio
// streams stay locked from here on.
void release_capture_and_lock_streams() noexcept {
  const std::shared_ptr<CaptureBuffer> capture = set_current_capture(nullptr);
  if (capture) {
    capture->write_to(plain_output_descriptor());
  }
  std::fflush(stdout);
  flockfile(stdout);
  flockfile(stderr);
}

[[noreturn]] void abort_with_report(std::string_view message, const SourcePosition& where) {
  release_capture_and_lock_streams();
  exit_on_out_of_memory([&] { write_report(message, where, BacktraceStyle::Full, nullptr); });
  std::abort();
}

// Set while this thread runs the terminate handler. Initial-exec, so that
// reading it allocates nothing.
[[gnu::tls_model("initial-exec")]] thread_local bool terminating = false;

// std::terminate: an exception that could not travel on (it reached a
// noexcept boundary) or an explicit call. The thread's captured output goes
// to standard output first, then the report of anything that has not
// reported itself (a Panic has), and the process aborts. The handler is
// never entered twice on one thread: the only way back into it is a throw
// inside it that found no memory even for its exception object (rethrowing
// the exception to describe it needs one), and running out of memory is
// then what ends the process; a report that cannot allocate ends it the
// same way.
[[noreturn]] void terminate_with_report() noexcept {
  if (terminating) {
    report_out_of_memory();
  }
  terminating = true;
  const std::exception_ptr error = std::current_exception();
  release_capture_and_lock_streams();
  if (error) {
    try {
      const ExceptionDescription description = describe_exception(error);
      if (!description.is_panic) {
        write_report(description.text, QUELT_HERE, BacktraceStyle::Full, nullptr);
      }
    } catch (const std::bad_alloc&) {
      report_out_of_memory();
    } catch (...) {
      // The report itself failed: the abort below still ends the process.
    }
  }
  std::abort();
}

}  // namespace

void install_terminate_handler() { std::set_terminate(terminate_with_report); }

void panic(std::string message, const SourcePosition& where) {
  if (std::uncaught_exceptions() > 0) {
    abort_with_report(message, where);
  }
  if (quiet_depth == 0) {
    write_report(message, where, configured_backtrace_style(), current_capture());
  }
  throw Panic(std::move(message), where);
}

void begin_quiet_panics() noexcept { ++quiet_depth; }

void end_quiet_panics() noexcept { --quiet_depth; }

void report_panic(std::string_view message, const SourcePosition& where) {
  write_report(message, where, configured_backtrace_style(), current_capture());
}

ExceptionDescription describe_exception(const std::exception_ptr& error) {
  ExceptionDescription description;
  if (!error) {
    return description;
  }
  try {
    std::rethrow_exception(error);
  } catch (const Panic& panic_payload) {
    description.text = panic_payload.message();
    description.has_text = true;
    description.is_panic = true;
    description.type_name = "quelt::platform::Panic";
  } catch (const std::exception& exception) {
    description.text = exception.what();
    description.has_text = true;
    description.type_name = demangled_type_name(abi::__cxa_current_exception_type());
  } catch (...) {
    description.type_name = demangled_type_name(abi::__cxa_current_exception_type());
    description.text = "uncaught exception of type `" + description.type_name + "`";
  }
  return description;
}

ExceptionDescription report_escaped_exception(const std::exception_ptr& error,
                                              const SourcePosition& where) {
  // A report that cannot allocate cannot be written: the process ends with
  // the out-of-memory line instead.
  return exit_on_out_of_memory([&] {
    ExceptionDescription description = describe_exception(error);
    if (!description.is_panic) {
      report_panic(description.text, where);
    }
    return description;
  });
}

void run_with_short_backtrace(void (*body)(void*), void* context) {
  body(context);
  // Keeps this frame on the stack (no tail call), so short backtraces find
  // their lower edge.
  asm volatile("" ::: "memory");
}

bool any_panic_reported() noexcept { return any_report.load(std::memory_order_relaxed); }

}  // namespace quelt::platform
