// Writes compiled terminfo descriptions byte by byte, so that tests can build
// exactly the file they need, well-formed or not.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace quelt::platform::testing {

// Builds terminfo files in memory from plain vectors and strings. The builder functions turn
// capability indexes, names and values into offset lists and a string table, and the writer then
// lays those out in file order and derives the counts from their sizes. Offsets and contents are
// not checked against each other, so a test can fill or alter the raw structures by hand and get a
// malformed file out.
inline constexpr std::int32_t absent = -1;
inline constexpr std::int32_t cancelled = -2;

// The raw sections of a file; every count in the headers is derived from the
// sizes of these vectors unless overridden.
struct RawExtended {
  std::vector<std::uint8_t> booleans;
  std::vector<std::int32_t> numbers;
  std::vector<std::int32_t> string_offsets;
  // Offsets count from the first name in the table, not from the table's start.
  std::vector<std::int32_t> name_offsets;
  std::string table;
};

struct RawEntry {
  // Only 01036 switches the numbers to 32 bits; any other value is written as given, with 16-bit
  // numbers.
  int magic = 0432;
  std::string names = "test|test terminal";  // the NUL is added
  std::vector<std::uint8_t> booleans;
  std::vector<std::int32_t> numbers;
  std::vector<std::int32_t> string_offsets;
  std::string table;
  std::optional<RawExtended> extended;
};

// Low byte first, whatever the host's byte order. Only the low 16 bits survive: 0432 becomes 1A
// 01, -1 becomes FF FF and -2 becomes FE FF.
inline void put_short(std::string& out, std::int32_t value) {
  const auto bits = static_cast<std::uint32_t>(value);
  out.push_back(static_cast<char>(bits & 0xFFU));
  out.push_back(static_cast<char>((bits >> 8U) & 0xFFU));
}

// The wide form puts the low half first, and the unsigned shift keeps a negative value's sign
// bits, so -1 gives four FF bytes.
inline void put_number(std::string& out, std::int32_t value, bool wide) {
  put_short(out, value);
  if (wide) {
    put_short(out, static_cast<std::int32_t>(static_cast<std::uint32_t>(value) >> 16U));
  }
}

inline void pad_to_even(std::string& out) {
  if (out.size() % 2 != 0) {
    out.push_back('\0');
  }
}

inline std::string write_terminfo(const RawEntry& entry) {
  const bool wide = entry.magic == 01036;
  std::string out;
  put_short(out, entry.magic);
  put_short(out, static_cast<std::int32_t>(entry.names.size() + 1));
  put_short(out, static_cast<std::int32_t>(entry.booleans.size()));
  put_short(out, static_cast<std::int32_t>(entry.numbers.size()));
  put_short(out, static_cast<std::int32_t>(entry.string_offsets.size()));
  put_short(out, static_cast<std::int32_t>(entry.table.size()));
  out += entry.names;
  out.push_back('\0');
  for (const auto flag : entry.booleans) {
    out.push_back(static_cast<char>(flag));
  }
  // Numbers must start at an even file position. The header takes 12 bytes, so the names with
  // their NUL and the booleans decide whether a filler is needed.
  pad_to_even(out);
  for (const auto number : entry.numbers) {
    put_number(out, number, wide);
  }
  for (const auto offset : entry.string_offsets) {
    put_short(out, offset);
  }
  out += entry.table;
  if (entry.extended) {
    const RawExtended& ext = *entry.extended;
    // A string table of odd length would otherwise leave the extended header at an odd position.
    pad_to_even(out);
    put_short(out, static_cast<std::int32_t>(ext.booleans.size()));
    put_short(out, static_cast<std::int32_t>(ext.numbers.size()));
    put_short(out, static_cast<std::int32_t>(ext.string_offsets.size()));
    // Counts both offset lists together: one boolean and two strings give 2 + 3 = 5.
    put_short(out, static_cast<std::int32_t>(ext.string_offsets.size() + ext.name_offsets.size()));
    put_short(out, static_cast<std::int32_t>(ext.table.size()));
    for (const auto flag : ext.booleans) {
      out.push_back(static_cast<char>(flag));
    }
    pad_to_even(out);
    for (const auto number : ext.numbers) {
      put_number(out, number, wide);
    }
    for (const auto offset : ext.string_offsets) {
      put_short(out, offset);
    }
    for (const auto offset : ext.name_offsets) {
      put_short(out, offset);
    }
    out += ext.table;
  }
  return out;
}

// Positions of the standard capabilities, as in <term.h>.
namespace cap {
// Indexes the numbers; the other positions here index the strings.
inline constexpr std::size_t colors = 13;
inline constexpr std::size_t bold = 27;
inline constexpr std::size_t sgr0 = 39;
inline constexpr std::size_t sgr = 131;
inline constexpr std::size_t op = 297;
inline constexpr std::size_t setaf = 359;
inline constexpr std::size_t setab = 360;
}  // namespace cap

// An entry with the given standard strings (index → value) and numbers;
// every other capability is absent. `cancelled_strings` get offset -2.
inline RawEntry entry_with(const std::map<std::size_t, std::string>& strings,
                           const std::map<std::size_t, std::int32_t>& numbers = {},
                           const std::vector<std::size_t>& cancelled_strings = {}) {
  RawEntry entry;
  entry.booleans = {1, 0, 0};  // odd with the names, so a filler byte follows
  std::size_t string_count = 0;
  for (const auto& [index, value] : strings) {
    string_count = std::max(string_count, index + 1);
  }
  for (const auto index : cancelled_strings) {
    string_count = std::max(string_count, index + 1);
  }
  // Gaps below the highest index stay absent: setaf alone gives 360 offsets, the first 359 of them
  // -1.
  entry.string_offsets.assign(string_count, absent);
  for (const auto& [index, value] : strings) {
    // Taken before the value is appended, so it points at its first byte: "B" then "XY" get 0 and
    // 2.
    entry.string_offsets[index] = static_cast<std::int32_t>(entry.table.size());
    entry.table += value;
    entry.table.push_back('\0');
  }
  // Runs last, so an index that also has a value ends up cancelled, though its text stays in the
  // table.
  for (const auto index : cancelled_strings) {
    entry.string_offsets[index] = cancelled;
  }
  std::size_t number_count = 0;
  for (const auto& [index, value] : numbers) {
    number_count = std::max(number_count, index + 1);
  }
  entry.numbers.assign(number_count, absent);
  for (const auto& [index, value] : numbers) {
    entry.numbers[index] = value;
  }
  return entry;
}

// An extended section: booleans, then numbers, then strings (nullopt: an
// absent string, whose name is still listed), laid out the way tic does.
inline RawExtended extended_with(
    const std::vector<std::pair<std::string, std::uint8_t>>& booleans,
    const std::vector<std::pair<std::string, std::int32_t>>& numbers,
    const std::vector<std::pair<std::string, std::optional<std::string>>>& strings) {
  RawExtended ext;
  std::vector<std::string> names;
  for (const auto& [name, value] : booleans) {
    ext.booleans.push_back(value);
    names.push_back(name);
  }
  for (const auto& [name, value] : numbers) {
    ext.numbers.push_back(value);
    names.push_back(name);
  }
  for (const auto& [name, value] : strings) {
    names.push_back(name);
    if (value) {
      ext.string_offsets.push_back(static_cast<std::int32_t>(ext.table.size()));
      ext.table += *value;
      ext.table.push_back('\0');
    } else {
      ext.string_offsets.push_back(absent);
    }
  }
  // Names follow all values. With boolean AX and string Foo = "XY", the values take 3 bytes, and
  // the names at 3 and 6 are stored as 0 and 3.
  const std::size_t names_start = ext.table.size();
  for (const auto& name : names) {
    ext.name_offsets.push_back(static_cast<std::int32_t>(ext.table.size() - names_start));
    ext.table += name;
    ext.table.push_back('\0');
  }
  return ext;
}

}  // namespace quelt::platform::testing
