// Tables of many generated tests, built at compile time, for fixture and
// benchmark executables that need a large number of tests.
#pragma once

#include <array>
#include <cstddef>
#include <string_view>

#include "quelt/harness/authoring/test_descriptor.hpp"

namespace quelt::testing {

// The names "{prefix}{i}" for i from 0 to Count - 1, i zero-padded to
// Digits digits: numbered_names<3, 2>("t") gives "t00", "t01", "t02".
template <std::size_t Count, std::size_t Digits, std::size_t PrefixSize>
constexpr auto numbered_names(const char (&prefix)[PrefixSize]) {
  constexpr std::size_t prefix_length = PrefixSize - 1;  // without the terminating NUL
  std::array<std::array<char, prefix_length + Digits>, Count> names{};
  for (std::size_t i = 0; i < Count; ++i) {
    for (std::size_t c = 0; c < prefix_length; ++c) {
      names[i][c] = prefix[c];
    }
    std::size_t n = i;
    for (std::size_t c = prefix_length + Digits; c > prefix_length; --c) {
      names[i][c - 1] = static_cast<char>('0' + n % 10);
      n /= 10;
    }
  }
  return names;
}

// A name of a numbered_names() table, as a descriptor holds it.
template <std::size_t Length>
constexpr std::string_view name_view(const std::array<char, Length>& name) {
  return std::string_view(name.data(), name.size());
}

// The registration table of `descriptors`: a pointer to each, in order.
template <std::size_t Count>
constexpr auto registration_table(
    const std::array<quelt::harness::TestDescriptor, Count>& descriptors) {
  std::array<const quelt::harness::TestDescriptor*, Count> table{};
  for (std::size_t i = 0; i < Count; ++i) {
    table[i] = &descriptors[i];
  }
  return table;
}

}  // namespace quelt::testing
