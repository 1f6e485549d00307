// Preloaded into a process under test (LD_PRELOAD) to make thread creation
// fail: every pthread_create returns the error number held by
// QUELT_SHIM_SPAWN_ERROR (for example 11 for EAGAIN, 1 for EPERM) and starts
// no thread. Without the variable, threads are created as usual.
#include <dlfcn.h>
#include <pthread.h>

#include <cstdlib>

using StartRoutine = void* (*)(void*);

extern "C" int pthread_create(pthread_t* thread, const pthread_attr_t* attributes,
                              StartRoutine start, void* argument) noexcept {
  if (const char* error = std::getenv("QUELT_SHIM_SPAWN_ERROR")) {
    return std::atoi(error);
  }
  using Create = int (*)(pthread_t*, const pthread_attr_t*, StartRoutine, void*);
  static const auto next = reinterpret_cast<Create>(dlsym(RTLD_NEXT, "pthread_create"));
  return next(thread, attributes, start, argument);
}
