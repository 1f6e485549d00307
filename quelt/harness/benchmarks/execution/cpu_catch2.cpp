// The CPU-bound bodies of cpu_fixture.cpp registered with Catch2, which runs
// them one after another: a peer of the parallel-run comparison.
#define CATCH_CONFIG_RUNNER
#include <catch2/catch.hpp>
#include <cstddef>
#include <string>

#include "quelt/harness/benchmarks/execution/cpu_work.hpp"

int main(int argc, char** argv) {
  for (std::size_t i = 0; i < bench::cpu::test_count; ++i) {
    // Catch copies the name into its test case.
    const std::string name = "tests::c" + std::to_string(10000 + i).substr(1);
    const Catch::AutoReg registered(Catch::makeTestInvoker(&bench::cpu::one_millisecond_of_work),
                                    CATCH_INTERNAL_LINEINFO, Catch::StringRef(),
                                    Catch::NameAndTags{name});
  }
  return Catch::Session().run(argc, argv);
}
