#include "quelt/harness/internal/name_sort.hpp"

#include <algorithm>
#include <bit>
#include <compare>
#include <cstddef>
#include <cstring>
#include <utility>
#include <vector>

namespace quelt::harness::internal {
namespace {

// Up to eight bytes of a name from some depth on, as one number in which the
// first byte is the most significant, and how many bytes there were.
// Compared as a pair, pieces order names as their bytes do: a shorter piece
// whose bytes are zero-padded comes before a longer one that it begins.
struct Piece {
  std::uint64_t bytes = 0;
  std::uint32_t length = 0;
  friend auto operator<=>(const Piece&, const Piece&) = default;
};
constexpr std::size_t piece_size = 8;

Piece piece_at(const NamedPosition& name, std::size_t depth) {
  Piece piece;
  if (depth >= name.size) {
    return piece;
  }
  std::uint64_t bytes = 0;
  if (name.size - depth >= piece_size) {
    piece.length = piece_size;
    std::memcpy(&bytes, name.text + depth, piece_size);
  } else {
    piece.length = static_cast<std::uint32_t>(name.size - depth);
    for (std::size_t i = 0; i < piece.length; ++i) {
      bytes |= std::uint64_t{static_cast<unsigned char>(name.text[depth + i])} << (8 * i);
    }
  }
  if constexpr (std::endian::native == std::endian::little) {
    bytes = __builtin_bswap64(bytes);
  } else {
    bytes <<= 8 * (piece_size - piece.length);  // the bytes were read from the low end up
    bytes = piece.length == 0 ? 0 : bytes;
  }
  piece.bytes = bytes;
  return piece;
}

// A name being sorted, with its piece at the depth that its part of the
// array has reached.
struct Entry {
  Piece piece;
  const NamedPosition* name;
};

Piece median_of_three(const Piece& a, const Piece& b, const Piece& c) {
  if (a < b) {
    return b < c ? b : (a < c ? c : a);
  }
  return a < c ? a : (b < c ? c : b);
}

// Orders entries that agree on their first `depth` bytes.
void insertion_sort(Entry* entries, std::size_t count, std::size_t depth) {
  for (std::size_t i = 1; i < count; ++i) {
    const Entry moving = entries[i];
    const std::string_view key = moving.name->name().substr(depth);
    std::size_t j = i;
    while (j > 0 && key < entries[j - 1].name->name().substr(depth)) {
      entries[j] = entries[j - 1];
      --j;
    }
    entries[j] = moving;
  }
}

void load_pieces(Entry* entries, std::size_t count, std::size_t depth) {
  for (std::size_t i = 0; i < count; ++i) {
    entries[i].piece = piece_at(*entries[i].name, depth);
  }
}

// Orders entries that agree on their first `depth` bytes and hold their
// pieces at `depth`.
void sort_from(Entry* entries, std::size_t count, std::size_t depth) {
  constexpr std::size_t small = 12;
  while (count > small) {
    const Piece pivot =
        median_of_three(entries[0].piece, entries[count / 2].piece, entries[count - 1].piece);
    // entries[0, less) < pivot, [less, i) == pivot, [greater, count) > pivot
    std::size_t less = 0;
    std::size_t i = 0;
    std::size_t greater = count;
    while (i < greater) {
      const Piece& piece = entries[i].piece;
      if (piece < pivot) {
        std::swap(entries[less++], entries[i++]);
      } else if (pivot < piece) {
        std::swap(entries[i], entries[--greater]);
      } else {
        ++i;
      }
    }
    // Names whose piece equals the pivot agree on its bytes; when it is
    // shorter than a whole piece, they all ended there and are equal.
    const bool equal_go_on = pivot.length == piece_size;
    const std::size_t equal = greater - less;
    if (equal == count) {
      // One piece for all: a shared prefix goes on without a new frame.
      if (!equal_go_on) {
        return;
      }
      depth += piece_size;
      load_pieces(entries, count, depth);
      continue;
    }
    // The largest part goes on in this frame and the others recurse, so the
    // frames nest at most log2(count) deep whatever the names are.
    struct Part {
      Entry* entries;
      std::size_t count;
      std::size_t depth;
    };
    Part parts[] = {{entries, less, depth},
                    {entries + less, equal_go_on ? equal : 0, depth + piece_size},
                    {entries + greater, count - greater, depth}};
    if (parts[1].count > 1) {
      load_pieces(parts[1].entries, parts[1].count, parts[1].depth);
    }
    Part* largest = &parts[0];
    for (Part& part : parts) {
      if (part.count > largest->count) {
        largest = &part;
      }
    }
    for (Part& part : parts) {
      if (&part != largest && part.count > 1) {
        sort_from(part.entries, part.count, part.depth);
      }
    }
    entries = largest->entries;
    count = largest->count;
    depth = largest->depth;
  }
  insertion_sort(entries, count, depth);
}

}  // namespace

void sort_by_name(std::span<NamedPosition> names) {
  std::vector<Entry> entries(names.size());
  for (std::size_t i = 0; i < names.size(); ++i) {
    entries[i].name = &names[i];
  }
  load_pieces(entries.data(), entries.size(), 0);
  sort_from(entries.data(), entries.size(), 0);
  std::vector<NamedPosition> sorted;
  sorted.reserve(names.size());
  for (const Entry& entry : entries) {
    sorted.push_back(*entry.name);
  }
  std::copy(sorted.begin(), sorted.end(), names.begin());
}

}  // namespace quelt::harness::internal
