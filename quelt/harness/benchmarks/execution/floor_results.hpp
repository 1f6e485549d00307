// What the floors' threads hand to their main thread: the id of each
// finished thread, through a mutex and a condition variable, as a harness
// worker hands over its record.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>

namespace bench::floors {

// The stack size of every thread a floor starts: a harness worker's.
inline constexpr std::size_t stack_size = 2 * 1024 * 1024;

struct Results {
  std::mutex mutex;
  std::condition_variable ready;
  std::deque<std::size_t> finished;  // ids, in finish order

  // Called by a thread as its last act.
  void hand_over(std::size_t id, bool notify = true) {
    {
      const std::lock_guard lock(mutex);
      finished.push_back(id);
    }
    if (notify) {
      ready.notify_one();
    }
  }

  // Waits for the next finished id.
  std::size_t next_finished() {
    std::unique_lock lock(mutex);
    ready.wait(lock, [&] { return !finished.empty(); });
    const std::size_t id = finished.front();
    finished.pop_front();
    return id;
  }
};

}  // namespace bench::floors
