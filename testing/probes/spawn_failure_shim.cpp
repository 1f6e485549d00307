// Preloaded into a process under test (LD_PRELOAD) to make thread creation
// fail: a failing pthread_create returns the error number held by
// QUELT_SHIM_SPAWN_ERROR (for example 11 for EAGAIN, 1 for EPERM) and starts
// no thread. Without the variable, threads are created as usual.
// QUELT_SHIM_SPAWN_FAILS chooses which calls fail:
//   always (or unset)  every call
//   first              only the first call of the process
//   busy               every call made while a thread that this library
//                      started is still running its start routine (as in a
//                      container whose limit leaves room for one thread)
// In the modes first and busy only calls that pass thread attributes count,
// as the harness's workers do: a sanitizer runtime starts a thread of its
// own without them, which would otherwise take the one failure or the room.
#include <dlfcn.h>
#include <pthread.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>

namespace {

using StartRoutine = void* (*)(void*);
using Create = int (*)(pthread_t*, const pthread_attr_t*, StartRoutine, void*);

std::atomic<int> calls{0};
std::atomic<int> running{0};

struct CountedStart {
  StartRoutine start;
  void* argument;
};

// Counts the thread as running until its start routine has returned (or
// the thread exits from inside it).
struct RunningMark {
  RunningMark() = default;
  RunningMark(const RunningMark&) = delete;
  RunningMark& operator=(const RunningMark&) = delete;
  ~RunningMark() { running.fetch_sub(1); }
};

void* counted_start(void* raw) {
  const CountedStart counted = *static_cast<CountedStart*>(raw);
  delete static_cast<CountedStart*>(raw);
  const RunningMark mark;
  return counted.start(counted.argument);
}

bool call_fails(const char* when, bool counted) {
  if (when == nullptr || std::strcmp(when, "always") == 0) {
    return true;
  }
  if (!counted) {
    return false;
  }
  const int call = calls.fetch_add(1);
  if (std::strcmp(when, "first") == 0) {
    return call == 0;
  }
  if (std::strcmp(when, "busy") == 0) {
    return running.load() > 0;
  }
  return true;
}

}  // namespace

extern "C" int pthread_create(pthread_t* thread, const pthread_attr_t* attributes,
                              StartRoutine start, void* argument) noexcept {
  const char* error = std::getenv("QUELT_SHIM_SPAWN_ERROR");
  const bool with_attributes = attributes != nullptr;
  if (error != nullptr && call_fails(std::getenv("QUELT_SHIM_SPAWN_FAILS"), with_attributes)) {
    return std::atoi(error);
  }
  static const auto next = reinterpret_cast<Create>(dlsym(RTLD_NEXT, "pthread_create"));
  if (!with_attributes) {
    return next(thread, attributes, start, argument);
  }
  auto* counted = new (std::nothrow) CountedStart{start, argument};
  if (counted == nullptr) {
    return next(thread, attributes, start, argument);
  }
  running.fetch_add(1);
  const int result = next(thread, attributes, counted_start, counted);
  if (result != 0) {
    running.fetch_sub(1);
    delete counted;
  }
  return result;
}
