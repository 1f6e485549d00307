// One test that prints QUELT_FLOOD_BYTES bytes (200 MiB by default) of log
// lines and then fails, so that every report format carries the whole
// output; for measuring the report's peak memory against the output's size.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "quelt/harness/frontend/driver.hpp"
#include "quelt/platform/panic.hpp"
#include "quelt/platform/process_start.hpp"
#include "quelt/platform/source_position.hpp"

namespace {

std::size_t flood_bytes() {
  const char* setting = std::getenv("QUELT_FLOOD_BYTES");
  return setting != nullptr ? std::strtoull(setting, nullptr, 10) : std::size_t{200} << 20;
}

void floods() {
  // Lines with characters every format escapes: quotes, markup, a tab.
  std::string block;
  for (int line = 0; block.size() < (std::size_t{1} << 20); ++line) {
    block += "step " + std::to_string(line) + "\tvalue=\"" + std::to_string(line * 7) +
             "\" <checked> & logged\n";
  }
  const std::size_t total = flood_bytes();
  for (std::size_t written = 0; written < total;) {
    const std::size_t piece = std::min(block.size(), total - written);
    std::fwrite(block.data(), 1, piece, stdout);
    written += piece;
  }
  std::fflush(stdout);
  quelt::platform::panic("failed after flooding its output", QUELT_HERE);
}

constexpr quelt::harness::TestDescriptor flood{.name = "tests::floods",
                                               .run = quelt::harness::test_entry<floods>};
constexpr std::array<const quelt::harness::TestDescriptor*, 1> table{&flood};

void hand_off() { quelt::harness::harness_entry(table); }

}  // namespace

int main(int argc, char** argv) { return quelt::platform::runtime_start(hand_off, argc, argv); }
