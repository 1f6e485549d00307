// Tests that start threads with quelt::spawn: what the threads print is
// captured with the test's output, and a panic on a thread fails the test
// when the test joins it.
#include <cstdio>

#include "quelt/test.hpp"

namespace tests::threads {

QUELT_TEST(workers_report_back) {
  int result = 0;
  quelt::JoinHandle worker = quelt::spawn([&result] {
    std::printf("working\n");
    result = 6 * 7;
  });
  worker.join();
  QUELT_ASSERT_EQ(result, 42);
}

QUELT_TEST(worker_panics) {
  quelt::JoinHandle worker = quelt::spawn([] { QUELT_ASSERT_EQ(6 * 7, 41); });
  worker.join();  // the worker's failure fails the test here
}

}  // namespace tests::threads
