// The CPU-bound bodies of cpu_fixture.cpp registered with doctest, which runs
// them one after another: a peer of the parallel-run comparison.
#define DOCTEST_CONFIG_IMPLEMENT
#include <doctest/doctest.h>

#include <cstddef>
#include <deque>
#include <string>

#include "quelt/harness/benchmarks/execution/cpu_work.hpp"

int main(int argc, char** argv) {
  // doctest keeps a pointer to each name, so the names outlive the run.
  static std::deque<std::string> names;
  for (std::size_t i = 0; i < bench::cpu::test_count; ++i) {
    names.push_back("tests::c" + std::to_string(10000 + i).substr(1));
    doctest::detail::regTest(
        doctest::detail::TestCase(&bench::cpu::one_millisecond_of_work, __FILE__, __LINE__,
                                  doctest_detail_test_suite_ns::getCurrentTestSuite()) *
        names.back().c_str());
  }
  doctest::Context context(argc, argv);
  return context.run();
}
