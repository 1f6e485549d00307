// Threads that a test starts. quelt::spawn starts a thread that prints into
// the test's captured output; join() waits for it and, when the thread
// panicked (its report is already in the test's output), panics in the test
// so that the test fails:
//
//   quelt::JoinHandle worker = quelt::spawn([] { QUELT_ASSERT_EQ(compute(), 4); });
//   worker.join();   // fails the test when the assertion failed on the thread
//
// A handle dropped without join() detaches its thread, whose panic then
// fails nothing. On a plain std::thread a panic that escapes the thread's
// function ends the whole run: its report is written and the process aborts.
#pragma once

#include <functional>
#include <optional>
#include <utility>

#include "harness/assertions.hpp"
#include "platform/thread_identity.hpp"

namespace quelt {

class JoinHandle {
 public:
  explicit JoinHandle(platform::Thread thread) : thread_(std::move(thread)) {}

  // Waits for the thread to end; panics at the caller's position when it
  // panicked, or when it was joined before.
  void join(QUELT_CALLER_PARAMETERS) { join_at(QUELT_CALLER_SITE); }

  // Waits for the thread to end and tells whether it panicked.
  [[nodiscard]] bool join_and_check() {
    if (!thread_) {
      return false;
    }
    const bool panicked = thread_->join().panicked;
    thread_.reset();
    return panicked;
  }

 private:
  void join_at(const harness::assertions::Site& site);
  std::optional<platform::Thread> thread_;
};

JoinHandle spawn_at(std::function<void()> body, const harness::assertions::Site& site);

// Starts `body` on a new, unnamed thread that shares the calling test's
// output capture. Panics when no thread can be started.
template <class F>
JoinHandle spawn(F&& body, QUELT_CALLER_PARAMETERS) {
  return spawn_at(std::function<void()>(std::forward<F>(body)), QUELT_CALLER_SITE);
}

}  // namespace quelt
