#include "quelt/platform/out_of_memory.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <new>
#include <thread>
#include <vector>

#include "quelt/platform/crash_report.hpp"

namespace quelt::platform {
namespace {

// Threads that run out of memory together: one line, naming every test
// still noted, and status 101.
TEST(OutOfMemoryDeathTest, ManyThreadsWriteOneLine) {
  EXPECT_EXIT(
      {
        const RunningTestNote first("tests::a");
        const RunningTestNote second("tests::b");
        std::atomic<int> waiting{8};
        std::vector<std::thread> threads;
        for (int i = 0; i < 8; ++i) {
          threads.emplace_back([&waiting] {
            waiting.fetch_sub(1);
            while (waiting.load() > 0) {
            }
            exit_on_out_of_memory([]() -> int { throw std::bad_alloc(); });
          });
        }
        for (std::thread& thread : threads) {
          thread.join();
        }
      },
      testing::ExitedWithCode(101),
      "^error: the test harness ran out of memory while running: tests::a, tests::b\n$");
}

// Without a test running the line ends after the cause; what the body
// returns passes through when nothing fails.
TEST(OutOfMemoryDeathTest, NamesNoTestOutsideARun) {
  EXPECT_EQ(exit_on_out_of_memory([] { return 7; }), 7);
  EXPECT_EXIT(
      {
        { const RunningTestNote ended("tests::ended"); }
        exit_on_out_of_memory([] { throw std::bad_alloc(); });
      },
      testing::ExitedWithCode(101), "^error: the test harness ran out of memory\n$");
}

}  // namespace
}  // namespace quelt::platform
