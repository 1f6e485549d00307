// Ten thousand tests that do nothing: what is left of a run is the harness's
// own work per test (a worker thread, capture, the report and the tally).
#include <array>
#include <cstddef>

#include "harness/options.hpp"
#include "platform/process_start.hpp"

namespace bench::trivial {
namespace {

constexpr std::size_t count = 10'000;
constexpr std::size_t name_length = 13;  // "tests::t" and five digits

// "tests::t00000" ... "tests::t09999"
constexpr auto names = [] {
  std::array<std::array<char, name_length>, count> out{};
  for (std::size_t i = 0; i < count; ++i) {
    constexpr char prefix[] = "tests::t";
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

quelt::harness::TestResult trivial() { return quelt::harness::TestResult::success(); }

constexpr auto descriptors = [] {
  std::array<quelt::harness::TestDescriptor, count> out{};
  for (std::size_t i = 0; i < count; ++i) {
    out[i].name = std::string_view(names[i].data(), names[i].size());
    out[i].source_path = "harness/benchmarks/execution/trivial_fixture";
    out[i].start_line = 30;
    out[i].start_col = 27;
    out[i].run = quelt::harness::TestEntry{trivial};
  }
  return out;
}();

constexpr auto table = [] {
  std::array<const quelt::harness::TestDescriptor*, count> out{};
  for (std::size_t i = 0; i < count; ++i) {
    out[i] = &descriptors[i];
  }
  return out;
}();

void hand_off() { quelt::harness::harness_entry(table); }

}  // namespace
}  // namespace bench::trivial

int main(int argc, char** argv) {
  return quelt::platform::runtime_start(bench::trivial::hand_off, argc, argv);
}
