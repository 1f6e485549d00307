// A thousand tests that each spend about 1 ms of CPU time, for comparing a
// parallel run with GoogleTest's sequential run of the same bodies
// (cpu_gtest.cpp).
#include <array>
#include <cstddef>

#include "harness/benchmarks/execution/cpu_work.hpp"
#include "harness/options.hpp"
#include "platform/process_start.hpp"

namespace bench::cpu {
namespace {

constexpr std::size_t name_length = 12;  // "tests::c" and four digits

// "tests::c0000" ... "tests::c0999"
constexpr auto names = [] {
  std::array<std::array<char, name_length>, test_count> out{};
  for (std::size_t i = 0; i < test_count; ++i) {
    constexpr char prefix[] = "tests::c";
    for (std::size_t c = 0; c < 8; ++c) {
      out[i][c] = prefix[c];
    }
    std::size_t n = i;
    for (std::size_t c = name_length; c > 8; --c) {
      out[i][c - 1] = static_cast<char>('0' + n % 10);
      n /= 10;
    }
  }
  return out;
}();

constexpr auto descriptors = [] {
  std::array<quelt::harness::TestDescriptor, test_count> out{};
  for (std::size_t i = 0; i < test_count; ++i) {
    out[i].name = std::string_view(names[i].data(), names[i].size());
    out[i].source_path = "harness/benchmarks/execution/cpu_work";
    out[i].run = quelt::harness::TestEntry{quelt::harness::test_entry<one_millisecond_of_work>};
  }
  return out;
}();

constexpr auto table = [] {
  std::array<const quelt::harness::TestDescriptor*, test_count> out{};
  for (std::size_t i = 0; i < test_count; ++i) {
    out[i] = &descriptors[i];
  }
  return out;
}();

void hand_off() { quelt::harness::harness_entry(table); }

}  // namespace
}  // namespace bench::cpu

int main(int argc, char** argv) {
  return quelt::platform::runtime_start(bench::cpu::hand_off, argc, argv);
}
