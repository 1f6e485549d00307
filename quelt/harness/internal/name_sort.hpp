// Sorting many names at once, as the registry does with every test of an
// executable before a run.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace quelt::harness::internal {

// A name and the position of what it names.
struct NamedPosition {
  const char* text;
  std::uint32_t size;
  std::uint32_t position;

  [[nodiscard]] std::string_view name() const noexcept { return {text, size}; }
};

// Orders `names` by name, byte by byte as std::string_view compares (the
// order of equal names is unspecified). A three-way radix quicksort on
// eight bytes at a time: each piece of a shared prefix is looked at about
// once per name instead of once per comparison, which matters when tens of
// thousands of names share their first dozen bytes ("module::sub::case_...").
void sort_by_name(std::span<NamedPosition> names);

}  // namespace quelt::harness::internal
