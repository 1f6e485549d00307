// Small text helpers for tests that inspect a program's output.
#pragma once

#include <cstddef>
#include <string_view>

namespace quelt::testing {

// How often `piece` occurs in `text`, overlapping occurrences included.
inline std::size_t count_occurrences(std::string_view text, std::string_view piece) {
  std::size_t count = 0;
  for (auto at = text.find(piece); at != std::string_view::npos; at = text.find(piece, at + 1)) {
    ++count;
  }
  return count;
}

}  // namespace quelt::testing
