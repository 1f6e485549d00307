/*
 * Joins and spawns the threads of a test, turning a failure of either into a panic at the caller's
 * site.
 */
#include "harness/test_thread.hpp"

#include <cstring>
#include <string>

namespace quelt {

void JoinHandle::join_at(const harness::assertions::Site& site) {
  // Has to come before join_and_check(), which answers false for an empty handle: a second join
  // would otherwise pass silently.
  if (!thread_) {
    harness::assertions::panic_at("the thread was joined already", site);
  }
  if (join_and_check()) {
    harness::assertions::panic_at("a thread spawned by the test panicked", site);
  }
}

JoinHandle spawn_at(std::function<void()> body, const harness::assertions::Site& site) {
  platform::SpawnResult started = platform::spawn_thread({}, std::move(body));
  if (!started.thread) {
    harness::assertions::panic_at(
        std::string("failed to spawn thread: ") + std::strerror(started.error), site);
  }
  return JoinHandle(std::move(*started.thread));
}

}  // namespace quelt
