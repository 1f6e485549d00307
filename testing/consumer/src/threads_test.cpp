// Threads as a test sees them, in whatever way the executable was linked
// (the package check builds this one with -static too).
#include <pthread.h>

#include <cstdio>
#include <string_view>
#include <thread>

#include "quelt/test.hpp"

namespace tests {

// The test runs on a worker named after it, not on the main thread.
QUELT_TEST(runs_on_its_own_thread) {
  char name[16] = {};
  QUELT_ASSERT_EQ(pthread_getname_np(pthread_self(), name, sizeof name), 0);
  QUELT_ASSERT_EQ(std::string_view(name), std::string_view("tests::runs_on_"));
}

// Threads it starts run, and what they print is the test's output.
QUELT_TEST(starts_threads) {
  auto handle = quelt::spawn([] { std::puts("from quelt::spawn"); });
  handle.join();
  std::thread plain([] { std::puts("from std::thread"); });
  plain.join();
}

}  // namespace tests
