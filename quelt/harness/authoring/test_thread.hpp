// Threads that a test starts. quelt::spawn starts a thread that prints into
// the test's captured output; join() waits for it and, when the thread
// panicked (its report is already in the test's output), panics in the test
// so that the test fails:
//
//   quelt::JoinHandle worker = quelt::spawn([] { QUELT_ASSERT_EQ(compute(), 4); });
//   worker.join();   // fails the test when the assertion failed on the thread
//
// A handle dropped without join() detaches its thread; should the thread
// panic, the test that started it fails. A panic or exception escaping a
// plain std::thread of a test fails that test the same way (where the
// pthread_create interposer is built in: not under ThreadSanitizer or
// clang's AddressSanitizer, where it ends the process).
#pragma once

#include "quelt/harness/authoring/assertions.hpp"

namespace quelt {

class JoinHandle {
 public:
  struct State;  // the started thread
  explicit JoinHandle(State* state) noexcept : state_(state) {}
  JoinHandle(JoinHandle&& other) noexcept : state_(other.state_) { other.state_ = nullptr; }
  JoinHandle& operator=(JoinHandle&& other) noexcept;
  JoinHandle(const JoinHandle&) = delete;
  JoinHandle& operator=(const JoinHandle&) = delete;
  ~JoinHandle();

  // Waits for the thread to end; panics at the caller's position when it
  // panicked, or when it was joined before.
  void join(QUELT_CALLER_PARAMETERS) { join_at(QUELT_CALLER_SITE); }

  // Waits for the thread to end and tells whether it panicked (false when
  // it was joined before).
  [[nodiscard]] bool join_and_check();

 private:
  void join_at(const harness::assertions::Site& site);
  State* state_;
};

// A body handed over to a new thread: `run(context)` runs it and
// `destroy(context)` frees it, on whichever thread ends up owning it.
struct ThreadBody {
  void (*run)(void* context);
  void (*destroy)(void* context);
  void* context;
};

JoinHandle spawn_at(ThreadBody body, const harness::assertions::Site& site);

// Starts `body` on a new, unnamed thread that shares the calling test's
// output capture. Panics when no thread can be started.
template <class F>
JoinHandle spawn(F body, QUELT_CALLER_PARAMETERS) {
  using Body = harness::basics::RemoveCvRefT<F>;
  return spawn_at(
      {[](void* context) { (*static_cast<Body*>(context))(); },
       [](void* context) { delete static_cast<Body*>(context); }, new Body(static_cast<F&&>(body))},
      QUELT_CALLER_SITE);
}

}  // namespace quelt
