// Output capture: a per-thread target that receives what the thread prints,
// so that tests running in parallel keep their output apart.
//
// A thread's capture target is a shared CaptureBuffer; the harness installs
// one per test on the test's worker, and threads that a capturing thread
// starts (spawn_thread, std::thread, pthread_create) take over the same
// buffer. The panic report consults the target first; what the program itself
// prints reaches the target while a StandardStreamCapture is installed.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace quelt::platform {

// A growable byte buffer shared by the threads of one test. Every append and
// every read happens under the buffer's lock, so one print is never split by
// another thread's print.
class CaptureBuffer {
 public:
  // Appends `bytes`. A buffer that cannot grow means the process has run out
  // of memory: it ends through report_out_of_memory (out_of_memory.hpp).
  void append(std::string_view bytes);
  [[nodiscard]] std::string contents() const;
  // Writes the contents to the descriptor `fd` without copying them (for a
  // process that is ending and may have no memory left); errors are ignored.
  void write_to(int fd) const noexcept;
  // Moves the contents out, leaving the buffer empty.
  [[nodiscard]] std::string take();
  // The one read at the end of a test, which needs no second copy of a long
  // output: moves the contents out and closes the buffer. What a thread of
  // the test appends afterwards (it outlived the test) is late output
  // (late_output.hpp), written to standard error instead.
  [[nodiscard]] std::string take_and_close();

 private:
  mutable std::mutex mutex_;
  std::string bytes_;
  bool closed_ = false;
};

// This thread's capture target, or null when it prints to the real streams.
[[nodiscard]] const std::shared_ptr<CaptureBuffer>& current_capture() noexcept;

// Replaces this thread's capture target; returns the previous one.
std::shared_ptr<CaptureBuffer> set_current_capture(std::shared_ptr<CaptureBuffer> buffer) noexcept;

// Installs `buffer` as this thread's capture target for the scope's lifetime
// and restores the previous target afterwards.
class CaptureScope {
 public:
  explicit CaptureScope(std::shared_ptr<CaptureBuffer> buffer)
      : previous_(set_current_capture(std::move(buffer))) {}
  ~CaptureScope() { set_current_capture(std::move(previous_)); }
  CaptureScope(const CaptureScope&) = delete;
  CaptureScope& operator=(const CaptureScope&) = delete;

 private:
  std::shared_ptr<CaptureBuffer> previous_;
};

// Routes what the process prints through the standard C and C++ facilities by
// the printing thread's capture target, for as long as the object lives:
//
//   - std::cout, std::cerr and std::clog get an unbuffered stream buffer of
//     ours (the stream's error state is kept across the swap);
//   - the C `stdout` and `stderr` variables point at unbuffered streams of
//     ours, so printf, puts, putchar, fprintf, fputs, fwrite, vprintf and the
//     rest of stdio follow.
//
// A print by a thread with a capture target is appended to that buffer at
// once. A print by a thread without one goes to the stream that was in place
// before (normally descriptors 1 and 2) and is flushed straight away, so it
// keeps its place among bytes written directly to the descriptors. One `<<`
// or one stdio call is one append. The exception is a single stdio call
// producing more than BUFSIZ (8192) bytes of formatted output, which stdio
// hands over in pieces; the pieces arrive in order, and only another thread
// of the same capture could print in between.
// (To keep puts whole, the platform library defines puts itself: one write
// of the line and its newline, where the C library makes two.)
//
// Installing flushes what the streams hold; removal flushes again and puts the
// previous stream buffers and FILE pointers back (a stream that was pointed
// elsewhere in the meantime is left as it is). Wide streams (std::wcout...),
// FILE pointers copied before installation and direct write(2) calls on the
// descriptors are not redirected. Do not call std::ios_base::sync_with_stdio
// while installed: it would replace the stream buffers.
//
// Install it while no other thread prints (the FILE pointers are swapped
// without synchronisation); at most one exists at a time, a second
// constructor throws std::logic_error. Throws std::system_error when the
// routing streams cannot be created.
class StandardStreamCapture {
 public:
  StandardStreamCapture();
  ~StandardStreamCapture();
  StandardStreamCapture(const StandardStreamCapture&) = delete;
  StandardStreamCapture& operator=(const StandardStreamCapture&) = delete;

  // Whether a StandardStreamCapture is installed.
  [[nodiscard]] static bool installed() noexcept;
};

// Whether threads created with pthread_create (and so std::thread) take over
// their creator's capture target and get a stack-overflow guard of their own
// (an overflow names them "<unnamed>"). False under ThreadSanitizer, and under
// clang's AddressSanitizer, whose statically linked runtimes own
// pthread_create (an interposer would hide new threads from them); there
// only spawn_thread carries the capture over. g++'s AddressSanitizer runtime
// is a shared library and keeps working behind the interposer.
#if defined(__SANITIZE_THREAD__)
#define QUELT_CAPTURE_FOLLOWS_PTHREAD_CREATE 0
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer) || __has_feature(address_sanitizer)
#define QUELT_CAPTURE_FOLLOWS_PTHREAD_CREATE 0
#endif
#endif
#ifndef QUELT_CAPTURE_FOLLOWS_PTHREAD_CREATE
#define QUELT_CAPTURE_FOLLOWS_PTHREAD_CREATE 1
#endif
inline constexpr bool new_threads_inherit_capture = QUELT_CAPTURE_FOLLOWS_PTHREAD_CREATE != 0;

}  // namespace quelt::platform
