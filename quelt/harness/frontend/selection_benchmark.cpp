// How selection and list mode scale with the number of registered tests.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "quelt/harness/reports/console_report.hpp"
#include "quelt/harness/frontend/selection.hpp"
#include "quelt/platform/io.hpp"

namespace {

using quelt::harness::RunSettings;
using quelt::harness::TestDescriptor;

// Names such as "module_17::case_12345", kept alive for the descriptors.
struct Registry {
  std::vector<std::string> names;
  std::vector<TestDescriptor> tests;

  explicit Registry(std::size_t count) {
    // Every name is in place before the first descriptor refers to one; a later push_back could
    // reallocate the vector and move the strings.
    names.reserve(count);
    tests.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
      // The index 217 gives module_17::case_217, so each module recurs every 100 entries.
      names.push_back("module_" + std::to_string(i % 100) + "::case_" + std::to_string(i));
    }
    for (const std::string& name : names) {
      TestDescriptor test;
      test.name = name;
      tests.push_back(test);
    }
  }
};

// Sends each piece through a real write call, so system call cost is measured but no terminal or
// disk speed. Copying is deleted because the destructor closes the descriptor, and two owners
// would close it twice.
class DevNullTarget final : public quelt::harness::OutputTarget {
 public:
  DevNullTarget() : fd_(::open("/dev/null", O_WRONLY | O_CLOEXEC)) {}
  ~DevNullTarget() override { ::close(fd_); }
  DevNullTarget(const DevNullTarget&) = delete;
  DevNullTarget& operator=(const DevNullTarget&) = delete;
  void write(std::string_view piece) override {
    if (const int error = quelt::platform::write_all(fd_, piece); error != 0) {
      throw std::system_error(error, std::generic_category(), "write");
    }
  }

 private:
  int fd_;
};

void BM_SelectWithFiltersAndSkips(benchmark::State& state) {
  const Registry registry(static_cast<std::size_t>(state.range(0)));
  RunSettings settings;
  // Exercises both pattern lists: module_17::case_17 passes the filter module_1 and is then
  // dropped by the skip pattern module_17::, while module_1::case_1 stays.
  settings.filters = {"module_1", "case_9"};
  settings.skip = {"case_99", "module_17::"};
  for (auto _ : state) {
    benchmark::DoNotOptimize(quelt::harness::select_tests(settings, registry.tests));
  }
  state.SetComplexityN(state.range(0));
}
// Runs with 1000, 10000 and 100000 tests; the complexity fit uses the count given to
// SetComplexityN.
BENCHMARK(BM_SelectWithFiltersAndSkips)
    ->RangeMultiplier(10)
    ->Range(1000, 100000)
    ->Unit(benchmark::kMillisecond)
    ->Complexity();

void BM_ListToDevNull(benchmark::State& state) {
  const Registry registry(static_cast<std::size_t>(state.range(0)));
  RunSettings settings;
  settings.list = true;
  for (auto _ : state) {
    // Made anew for each pass, so opening and closing the device is part of the measured time, as
    // is building the reference list inside list_tests.
    quelt::harness::PrettyFormatter formatter(std::make_unique<DevNullTarget>(),
                                              quelt::harness::ConsoleOptions{});
    quelt::harness::list_tests(settings, registry.tests, formatter);
  }
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_ListToDevNull)
    ->RangeMultiplier(10)
    ->Range(1000, 100000)
    ->Unit(benchmark::kMillisecond)
    ->Complexity();

}  // namespace

BENCHMARK_MAIN();
