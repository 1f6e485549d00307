#include "quelt/platform/stack_guard.hpp"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/resource.h>

#include <cstdint>

namespace quelt::platform {
namespace {

// The low end that the C library reports for the calling (main) thread,
// from /proc/self/maps and the current limit.
std::uintptr_t low_end_from_c_library() {
  pthread_attr_t attr;
  EXPECT_EQ(pthread_getattr_np(pthread_self(), &attr), 0);
  void* address = nullptr;
  std::size_t size = 0;
  EXPECT_EQ(pthread_attr_getstack(&attr, &address, &size), 0);
  pthread_attr_destroy(&attr);
  return reinterpret_cast<std::uintptr_t>(address);
}

// Puts the soft stack limit back when the test ends.
class SoftStackLimit {
 public:
  SoftStackLimit() { EXPECT_EQ(getrlimit(RLIMIT_STACK, &saved_), 0); }
  ~SoftStackLimit() { setrlimit(RLIMIT_STACK, &saved_); }
  SoftStackLimit(const SoftStackLimit&) = delete;
  SoftStackLimit& operator=(const SoftStackLimit&) = delete;

  // False when the hard limit does not allow `soft`.
  bool set(rlim_t soft) {
    if (saved_.rlim_max != RLIM_INFINITY && (soft == RLIM_INFINITY || soft > saved_.rlim_max)) {
      return false;
    }
    rlimit limit = saved_;
    limit.rlim_cur = soft;
    return setrlimit(RLIMIT_STACK, &limit) == 0;
  }

 private:
  rlimit saved_{};
};

// GoogleTest runs its tests on the main thread.
TEST(MainThreadStack, LowEndMatchesTheCLibraryForEveryLimit) {
  SoftStackLimit limit;
  const rlim_t limits[] = {
      8 << 20,
      1 << 20,
      (1 << 20) + 1000,  // not a whole number of pages
      128 << 20,
      // Raised since exec, these may reach the mappings below the stack,
      // which bound it as well.
      (128 << 20) + 4096,
      rlim_t{1} << 32,
      RLIM_INFINITY,
  };
  for (const rlim_t soft : limits) {
    if (!limit.set(soft)) {
      continue;
    }
    EXPECT_EQ(main_thread_stack_low_end(), low_end_from_c_library()) << "limit " << soft;
  }
}

}  // namespace
}  // namespace quelt::platform
