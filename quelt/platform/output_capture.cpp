#include "quelt/platform/output_capture.hpp"

#include <cxxabi.h>
#include <dlfcn.h>
#include <pthread.h>
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <new>
#include <stdexcept>
#include <streambuf>
#include <string>
#include <system_error>
#include <utility>

#include "quelt/platform/failed_checks.hpp"
#include "quelt/platform/forked_child.hpp"
#include "quelt/platform/io.hpp"
#include "quelt/platform/late_output.hpp"
#include "quelt/platform/out_of_memory.hpp"
#include "quelt/platform/panic.hpp"
#include "quelt/platform/stack_guard.hpp"
#include "quelt/platform/thread_identity.hpp"

namespace quelt::platform {
namespace {

// Set once this thread's slot has been destroyed at thread exit, so that a
// print from a later thread_local destructor finds no target instead of a
// destroyed one.
[[gnu::tls_model("initial-exec")]] thread_local bool capture_slot_gone = false;

struct CaptureSlot {
  std::shared_ptr<CaptureBuffer> target;
  ~CaptureSlot() { capture_slot_gone = true; }
};
thread_local CaptureSlot capture_slot;
const std::shared_ptr<CaptureBuffer> no_capture;

}  // namespace

void CaptureBuffer::append(std::string_view bytes) {
  {
    const std::lock_guard lock(mutex_);
    if (!closed_) {
      exit_on_out_of_memory([&] { bytes_.append(bytes); });
      return;
    }
  }
  write_late_output(bytes);
}

void CaptureBuffer::write_to(int fd) const noexcept {
  const std::lock_guard lock(mutex_);
  (void)write_all(fd, bytes_);
}

std::string CaptureBuffer::contents() const {
  const std::lock_guard lock(mutex_);
  return bytes_;
}

std::string CaptureBuffer::take() {
  const std::lock_guard lock(mutex_);
  return std::exchange(bytes_, std::string());
}

std::string CaptureBuffer::take_and_close() {
  const std::lock_guard lock(mutex_);
  closed_ = true;
  return std::exchange(bytes_, std::string());
}

const std::shared_ptr<CaptureBuffer>& current_capture() noexcept {
  return capture_slot_gone ? no_capture : capture_slot.target;
}

std::shared_ptr<CaptureBuffer> set_current_capture(std::shared_ptr<CaptureBuffer> buffer) noexcept {
  if (!capture_slot_gone) {
    capture_slot.target.swap(buffer);
  }
  return buffer;
}

// ---------------------------------------------------------------------------
// Standard stream redirection

namespace {

// One per standard stream: where a print goes when the printing thread has no
// capture target. The stream stays set after removal, so that a late print
// through a copied pointer to our FILE still reaches the real stream.
struct Route {
  std::atomic<FILE*> real{nullptr};
};
Route stdout_route;
Route stderr_route;

// Delivers one print. Returns false, with errno set, when the real stream
// fails or the capture fails otherwise than for lack of memory (which ends
// the process, see CaptureBuffer::append).
bool deliver(Route& route, const char* data, std::size_t size) noexcept {
  if (size == 0) {
    return true;
  }
  if (const std::shared_ptr<CaptureBuffer>& capture = current_capture()) {
    try {
      capture->append(std::string_view(data, size));
    } catch (...) {
      errno = ENOMEM;
      return false;
    }
    return true;
  }
  FILE* const real = route.real.load(std::memory_order_acquire);
  if (real == nullptr) {
    errno = EBADF;
    return false;
  }
  // Flushed at once: the bytes must keep their place among direct writes to
  // the descriptor.
  flockfile(real);
  const bool written = std::fwrite(data, 1, size, real) == size && std::fflush(real) == 0;
  funlockfile(real);
  return written;
}

ssize_t cookie_write(void* cookie, const char* data, std::size_t size) {
  if (!deliver(*static_cast<Route*>(cookie), data, size)) {
    return -1;
  }
  return static_cast<ssize_t>(size);
}

// The stream buffer of std::cout, std::cerr and std::clog while installed. It
// holds no put area, so it keeps no state that threads could share, and every
// insertion reaches deliver() as one piece.
class RoutingStreambuf final : public std::streambuf {
 public:
  explicit RoutingStreambuf(Route& route) : route_(route) {}

 protected:
  int_type overflow(int_type ch) override {
    if (traits_type::eq_int_type(ch, traits_type::eof())) {
      return traits_type::not_eof(ch);
    }
    const char c = traits_type::to_char_type(ch);
    return deliver(route_, &c, 1) ? ch : traits_type::eof();
  }

  std::streamsize xsputn(const char* data, std::streamsize size) override {
    if (size <= 0) {
      return 0;
    }
    return deliver(route_, data, static_cast<std::size_t>(size)) ? size : 0;
  }

  int sync() override { return 0; }

 private:
  Route& route_;
};

// Created on first installation and never destroyed: a thread may still hold
// a pointer to them after removal, and std::cout is flushed after static
// destructors have run.
struct RoutingStreams {
  FILE* out_file = nullptr;
  FILE* err_file = nullptr;
  RoutingStreambuf* out_buf = nullptr;
  RoutingStreambuf* err_buf = nullptr;
};

FILE* open_routing_file(Route& route) {
  cookie_io_functions_t functions{};
  functions.write = cookie_write;
  FILE* file = fopencookie(&route, "w", functions);
  if (file == nullptr) {
    throw std::system_error(errno, std::generic_category(), "fopencookie");
  }
  // Unbuffered: a buffer would be shared by all threads, and its contents
  // would go wherever the thread that happens to flush it prints.
  std::setvbuf(file, nullptr, _IONBF, 0);
  return file;
}

RoutingStreams& routing_streams() {
  static RoutingStreams streams = [] {
    RoutingStreams made;
    made.out_file = open_routing_file(stdout_route);
    made.err_file = open_routing_file(stderr_route);
    made.out_buf = new RoutingStreambuf(stdout_route);
    made.err_buf = new RoutingStreambuf(stderr_route);
    return made;
  }();
  return streams;
}

struct SavedStreams {
  FILE* out = nullptr;
  FILE* err = nullptr;
  std::streambuf* cout_buf = nullptr;
  std::streambuf* cerr_buf = nullptr;
  std::streambuf* clog_buf = nullptr;
};

std::mutex install_mutex;
bool is_installed = false;
SavedStreams saved;

// std::ios::rdbuf clears the error state; put it back unless that would
// throw from the stream's exception mask.
std::streambuf* swap_streambuf(std::ostream& stream, std::streambuf* buffer) {
  const std::ios::iostate state = stream.rdstate();
  std::streambuf* previous = stream.rdbuf(buffer);
  if ((state & stream.exceptions()) == 0) {
    stream.clear(state);
  }
  return previous;
}

void flush_quietly(std::ostream& stream) noexcept {
  try {
    stream.flush();
  } catch (...) {
    // A stream whose exception mask asks for it reports the failure here;
    // the state bits keep it.
  }
}

}  // namespace

StandardStreamCapture::StandardStreamCapture() {
  const std::lock_guard lock(install_mutex);
  if (is_installed) {
    throw std::logic_error("standard stream capture is already installed");
  }
  RoutingStreams& streams = routing_streams();
  // Whatever is still buffered belongs before anything routed from now on.
  flush_quietly(std::cout);
  flush_quietly(std::cerr);
  flush_quietly(std::clog);
  std::fflush(stdout);
  std::fflush(stderr);
  saved.out = stdout;
  saved.err = stderr;
  stdout_route.real.store(saved.out, std::memory_order_release);
  stderr_route.real.store(saved.err, std::memory_order_release);
  stdout = streams.out_file;
  stderr = streams.err_file;
  saved.cout_buf = swap_streambuf(std::cout, streams.out_buf);
  saved.cerr_buf = swap_streambuf(std::cerr, streams.err_buf);
  saved.clog_buf = swap_streambuf(std::clog, streams.err_buf);
  is_installed = true;
}

StandardStreamCapture::~StandardStreamCapture() {
  const std::lock_guard lock(install_mutex);
  RoutingStreams& streams = routing_streams();
  flush_quietly(std::cout);
  flush_quietly(std::cerr);
  flush_quietly(std::clog);
  if (std::cout.rdbuf() == streams.out_buf) {
    swap_streambuf(std::cout, saved.cout_buf);
  }
  if (std::cerr.rdbuf() == streams.err_buf) {
    swap_streambuf(std::cerr, saved.cerr_buf);
  }
  if (std::clog.rdbuf() == streams.err_buf) {
    swap_streambuf(std::clog, saved.clog_buf);
  }
  if (stdout == streams.out_file) {
    stdout = saved.out;
  }
  if (stderr == streams.err_file) {
    stderr = saved.err;
  }
  std::fflush(saved.out);
  std::fflush(saved.err);
  is_installed = false;
}

bool StandardStreamCapture::installed() noexcept {
  const std::lock_guard lock(install_mutex);
  return is_installed;
}

}  // namespace quelt::platform

// ---------------------------------------------------------------------------
// Interposed C library functions. They live in this file so that every
// program that uses capture links them.

// glibc's puts writes the text and the newline as two separate writes to an
// unbuffered stream, and g++ turns printf("...\n") into puts. Writing the
// line in one piece keeps it one append. The behaviour is otherwise puts's.
extern "C" int puts(const char* text) {
  FILE* const out = stdout;
  const std::size_t length = std::strlen(text);
  const std::size_t line_length = length + 1;
  char small[512];
  char* line = small;
  std::unique_ptr<char[]> large;
  if (line_length > sizeof small) {
    large.reset(new (std::nothrow) char[line_length]);
    line = large.get();
  }
  if (line == nullptr) {
    flockfile(out);
    const bool written = std::fputs(text, out) >= 0 && std::fputc('\n', out) != EOF;
    funlockfile(out);
    if (!written) {
      return EOF;
    }
  } else {
    std::memcpy(line, text, length);
    line[length] = '\n';
    if (std::fwrite(line, 1, line_length, out) != line_length) {
      return EOF;
    }
  }
  return line_length > INT_MAX ? INT_MAX : static_cast<int>(line_length);
}

#if QUELT_CAPTURE_FOLLOWS_PTHREAD_CREATE

// How threads take over their creator's capture target and get a
// stack-overflow guard: this definition of pthread_create in the program comes
// before the C library's in symbol lookup, so it sees every thread created
// through pthread_create -- the program's own calls and libstdc++'s
// std::thread, which calls it through the PLT. The new thread starts in a
// trampoline that sets up its guard (an alternate signal stack and its guard
// area, so that an overflow prints the two guard lines naming "<unnamed>",
// and the test that started the thread), installs the creator's target, when
// it has one, and carries over the test the creator works for, before calling
// the real start routine; the call is forwarded to the next definition (the C
// library's, or a sanitizer runtime's interceptor loaded as a shared library).
// spawn_thread's threads set up both themselves and pass through unchanged.
//
// Limits: threads created without pthread_create (a raw clone, or
// pthread_create called through a pointer looked up with dlsym(RTLD_NEXT) by
// another library that is searched before the program) start without a target
// and print to the real streams. Under ThreadSanitizer the runtime is linked
// statically and defines pthread_create itself, so this is left out there.

namespace {

using PthreadCreate = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);

struct InheritedStart {
  void* (*start)(void*);
  void* argument;
  std::shared_ptr<quelt::platform::CaptureBuffer> capture;
  std::string started_by;  // the creator's test, if it works for one
  std::shared_ptr<quelt::platform::FailedChecks> failed_checks;  // the creator's test's
};

void* start_with_guard_and_capture(void* raw) {
  auto* inherited = static_cast<InheritedStart*>(raw);
  void* (*const start)(void*) = inherited->start;
  void* const argument = inherited->argument;
  if (inherited->capture) {
    quelt::platform::set_current_capture(std::move(inherited->capture));
  }
  // Kept on this frame, which lasts as long as the thread runs.
  const std::string started_by = std::move(inherited->started_by);
  const quelt::platform::ThreadStackGuard guard;
  const quelt::platform::StartedByTest started_by_test(started_by);
  const std::shared_ptr<quelt::platform::FailedChecks> failed_checks =
      std::move(inherited->failed_checks);
  delete inherited;
  const quelt::platform::FailedChecksScope checks(failed_checks);
  bool panicked = false;
  void* result = nullptr;
  try {
    result = start(argument);
  } catch (const abi::__forced_unwind&) {
    throw;  // pthread_exit or a cancellation: the thread's own ending
  } catch (...) {
    // What escapes a thread that a test started fails that test, not the
    // whole run: its report goes with the test's output.
    quelt::platform::report_escaped_exception(std::current_exception(), QUELT_HERE);
    // Counted as the thread's own failure: a failed check's panic that
    // ended it was not swallowed.
    quelt::platform::take_back_fatal_checks(0);
    if (failed_checks) {
      failed_checks->count.fetch_add(1, std::memory_order_relaxed);
    }
    panicked = true;
  }
  // A child forked on this thread ends when the thread would.
  if (quelt::platform::forked_on_this_thread()) {
    quelt::platform::end_forked_child(panicked);
  }
  return result;
}

// The C library's own entry under its internal name, referenced weakly: a
// dynamic C library does not export it (the reference stays null and the
// next definition is looked up instead). A static C library (libc.a) defines
// it in the member that also holds its weak pthread_create, which a static
// link takes in only when something asks for a symbol of that member. Our
// own pthread_create answers every request for that name, so the libraries'
// link options ask for its other alias (-Wl,-u,__pthread_create): in a
// dynamic link nothing refers to it and the option does nothing.
extern "C" int __pthread_create_2_1(pthread_t*, const pthread_attr_t*, void* (*)(void*),
                                    void*) __attribute__((weak));

constexpr std::string_view no_thread_creation =
    "quelt: this statically linked executable holds no thread creation of the C library: "
    "link it with -Wl,-u,__pthread_create (quelt's CMake targets and pkg-config files "
    "do); tests run on the main thread\n";

PthreadCreate next_pthread_create() noexcept {
  static const PthreadCreate next = [] {
    // In a dynamic executable, the next definition: the C library's, or a
    // sanitizer runtime's interceptor. A static executable has none to look up.
    auto found = reinterpret_cast<PthreadCreate>(dlsym(RTLD_NEXT, "pthread_create"));
    if (found == nullptr) {
      found = &__pthread_create_2_1;
    }
    if (found == nullptr) {
      (void)quelt::platform::write_all(STDERR_FILENO, no_thread_creation);
    }
    return found;
  }();
  return next;
}

}  // namespace

extern "C" int pthread_create(pthread_t* thread, const pthread_attr_t* attributes,
                              void* (*start)(void*), void* argument) noexcept {
  const PthreadCreate next = next_pthread_create();
  if (next == nullptr) {
    return EAGAIN;
  }
  if (quelt::platform::is_spawned_thread_start(start)) {
    return next(thread, attributes, start, argument);
  }
  InheritedStart* inherited = nullptr;
  try {
    inherited = new InheritedStart{start, argument, quelt::platform::current_capture(),
                                   std::string(quelt::platform::current_test_name()),
                                   quelt::platform::current_failed_checks()};
  } catch (...) {
    return EAGAIN;  // no memory for the start's details
  }
  const int error = next(thread, attributes, start_with_guard_and_capture, inherited);
  if (error != 0) {
    delete inherited;
  }
  return error;
}

#endif
