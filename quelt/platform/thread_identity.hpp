// Thread identity: the full name we keep for each thread (Linux truncates
// the kernel's copy at 15 bytes), the operating system's thread id, and
// spawn_thread, which starts a thread that carries its name, its output
// capture and a stack-overflow guard of its own.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace quelt::platform {

// Gives the calling thread `name`: kept in full for panic reports and the
// stack-overflow message, and given to the kernel cut to 15 bytes (at a
// UTF-8 character boundary).
void set_current_thread_name(std::string_view name);

// The calling thread's name, or nullopt for a thread that was never named.
[[nodiscard]] std::optional<std::string_view> current_thread_name() noexcept;

// The Linux thread id of the calling thread.
[[nodiscard]] pid_t current_thread_id() noexcept;

// How many threads the process has now; nullopt where the system does not
// tell (no /proc).
[[nodiscard]] std::optional<std::size_t> process_thread_count() noexcept;

// Async-signal-safe view of the calling thread's name: the bytes, or null
// when the thread has none. Valid while the thread lives.
struct RawThreadName {
  const char* data = nullptr;
  std::size_t size = 0;
};
[[nodiscard]] RawThreadName current_thread_name_raw() noexcept;

// The test that a thread works for. The thread that runs a test marks it
// for the test's run; spawn_thread and the pthread_create interposer carry
// the creating thread's mark over to the new thread, which then works for
// the same test, and whose stack-overflow report names that test as the one
// that started it.

// Marks the calling thread as working for the test `name` while the scope
// lives. `name` is not copied and must outlive the scope; threads started
// meanwhile get copies of their own.
class CurrentTestScope {
 public:
  explicit CurrentTestScope(std::string_view name) noexcept;
  ~CurrentTestScope();
  CurrentTestScope(const CurrentTestScope&) = delete;
  CurrentTestScope& operator=(const CurrentTestScope&) = delete;

 private:
  const char* previous_data_;
  std::size_t previous_size_;
};

// The test that the calling thread works for; empty when none.
[[nodiscard]] std::string_view current_test_name() noexcept;

// Set up at the start of a thread that a thread working for the test `name`
// started (nothing when `name` is empty): the thread works for that test,
// and was started by it, while the scope lives. `name` is the thread's own
// copy and must outlive the scope.
class StartedByTest {
 public:
  explicit StartedByTest(std::string_view name) noexcept;
  ~StartedByTest();
  StartedByTest(const StartedByTest&) = delete;
  StartedByTest& operator=(const StartedByTest&) = delete;
};

// Async-signal-safe view of the test that started the calling thread: null
// on a thread that no test started, a test's own worker included.
[[nodiscard]] RawThreadName started_by_test_raw() noexcept;

struct ThreadOptions {
  std::string name;  // empty: the thread stays unnamed
  std::size_t stack_size = 2 * 1024 * 1024;
  // The CPU that the thread is started on (nullopt: wherever the system
  // puts it). Only where it starts: as its first act, before its body runs,
  // the thread widens its CPU mask back to the one the process had when
  // starting_cpu() was first called, so the body and the threads it starts
  // may use every CPU that the process may.
  std::optional<int> start_cpu;
  // Called last on the thread, once its body and the destructors of its
  // thread-locals have run, with whether any of them panicked: what join()
  // will tell. A thread that waits for it need not wait for the join too.
  // Must not throw.
  std::function<void(bool panicked)> at_end;
};

// The CPU to start a thread on, for ThreadOptions::start_cpu: the one the
// calling thread runs on, where a thread is started without waking another
// CPU, unless it is in `busy` (CPUs where threads of the caller's that
// should run side by side were started); then the first CPU of the
// process's mask that is not busy. nullopt when every CPU of the mask is
// busy, the process may use a single CPU only (nothing to gain) or its CPU
// mask cannot be read. The first call reads the process's CPU mask, the one
// that threads started on a given CPU get back; make it from the main
// thread before any test runs.
[[nodiscard]] std::optional<int> starting_cpu(std::span<const int> busy = {}) noexcept;

// The number of CPUs in the process's CPU mask, read as starting_cpu()
// reads it (the first call of either reads it, once); nullopt when the mask
// cannot be read into a cpu_set_t (a system with more CPUs than it holds).
[[nodiscard]] std::optional<std::size_t> process_cpu_count() noexcept;

// Holds the calling thread (the run loop's) on the CPU it runs on while it
// lives, and gives it the process's mask back at the end. A thread that it
// starts with ThreadOptions::start_cpu set to that CPU inherits the one-CPU
// mask at creation, so the system creates it right there, and widens it as
// usual: no placement request, no stopped start and no move of the new
// thread. Nothing is held when the process may use a single CPU, the mask
// cannot be set, or the thread is already held. Reads the process's CPU
// mask first, as starting_cpu() does.
class CreatorPin {
 public:
  CreatorPin() noexcept;
  ~CreatorPin();
  CreatorPin(const CreatorPin&) = delete;
  CreatorPin& operator=(const CreatorPin&) = delete;

  // The CPU the thread is held on; nullopt when it is not held.
  [[nodiscard]] std::optional<int> cpu() const noexcept;

 private:
  bool pinned_ = false;
};

// A thread started by spawn_thread. join() waits for it and tells whether its
// body ended by an escaping panic or exception (whose report was written).
// A Thread that is destroyed without join() detaches its thread, which goes
// on until it ends or the process exits.
class Thread {
 public:
  Thread(Thread&& other) noexcept;
  Thread& operator=(Thread&& other) noexcept;
  Thread(const Thread&) = delete;
  Thread& operator=(const Thread&) = delete;
  ~Thread();

  struct Joined {
    bool panicked = false;
  };
  Joined join();

  // Waits at most `timeout` for the thread to end: nullopt when it is still
  // running then. Once it has ended, join() gives the same result again.
  std::optional<Joined> join_for(std::chrono::nanoseconds timeout);

  // Opaque to users: only spawn_thread makes one.
  struct State;
  explicit Thread(std::shared_ptr<State> state);

 private:
  std::shared_ptr<State> state_;
};

struct SpawnResult {
  std::optional<Thread> thread;
  int error = 0;  // the pthread_create error number when no thread was started
};

// Starts `body` on a new thread named `options.name` with the given stack
// size, raised to the system's minimum (PTHREAD_STACK_MIN) and rounded up to
// whole pages; a size that cannot be rounded up is EINVAL. The new thread gets its own alternate
// signal stack and stack-overflow guard, and takes over the calling thread's output capture. A
// panic or exception escaping `body` ends only the thread (join() reports it).
SpawnResult spawn_thread(ThreadOptions options, std::function<void()> body);

// Starts a thread that does nothing, with spawn_thread's attributes and a
// stack of `stack_size` bytes, and waits for it to end: 0 when it started,
// else the error number of SpawnResult::error (EINVAL for a size that no
// whole number of pages holds).
[[nodiscard]] int try_thread_stack(std::size_t stack_size);

// Whether `start` is the start routine of spawn_thread's threads, which set
// up their own guard and capture (the pthread_create interposer leaves them
// alone).
[[nodiscard]] bool is_spawned_thread_start(void* (*start)(void*)) noexcept;

}  // namespace quelt::platform
