/*
 * Turns text into a double-quoted literal in one pass: each step decodes one character or one
 * ill-formed sequence, chooses a short escape, a hexadecimal escape or a raw copy, and moves on by
 * the step's length. The choice between the last two is a binary search over an included range
 * table, which must stay sorted and free of overlaps for the search to hold.
 */
#include "quelt/harness/internal/quote.hpp"

#include <algorithm>
#include <cstddef>
#include <iterator>

#include "quelt/harness/internal/utf8.hpp"

namespace quelt::harness::internal {
namespace {

#include "quelt/harness/internal/unicode_tables.inc"

void append_unicode_escape(std::string& out, char32_t code_point) {
  constexpr char kDigits[] = "0123456789abcdef";
  char digits[8];
  std::size_t count = 0;
  // Digits come out lowest first, so they are stored and then written backwards: 0x301 is stored
  // as 1, 0, 3 and written as 301. Testing after the first digit gives zero a digit too.
  do {
    digits[count++] = kDigits[code_point & 0xFu];
    code_point >>= 4;
  } while (code_point != 0 && count < sizeof digits);
  out += "\\u{";
  while (count > 0) {
    out += digits[--count];
  }
  out += '}';
}

}  // namespace

const char* const kUnicodeVersion = kUnicodeTablesVersion;

bool needs_unicode_escape(char32_t code_point) noexcept {
  // The first range whose end is not below `code_point` is the only one that
  // could hold it.
  const auto* const range =
      std::lower_bound(std::begin(kEscapedRanges), std::end(kEscapedRanges), code_point,
                       [](const EscapedRange& each, char32_t value) { return each.last < value; });
  return range != std::end(kEscapedRanges) && range->first <= code_point && code_point <= 0x10FFFF;
}

std::string quoted(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  for (std::size_t at = 0; at < text.size();) {
    const Utf8Step step = decode_utf8_step(text, at);
    if (!step.valid) {
      append_unicode_escape(out, 0xFFFD);
    } else {
      switch (step.code_point) {
        case U'\\':
          out += "\\\\";
          break;
        case U'"':
          out += "\\\"";
          break;
        case U'\t':
          out += "\\t";
          break;
        case U'\r':
          out += "\\r";
          break;
        case U'\n':
          out += "\\n";
          break;
        case U'\0':
          out += "\\0";
          break;
        default:
          if (needs_unicode_escape(step.code_point)) {
            append_unicode_escape(out, step.code_point);
          } else {
            out.append(text.substr(at, step.length));
          }
          break;
      }
    }
    // An invalid step needs a length of at least 1 as well, or the loop would not end.
    at += step.length;
  }
  out += '"';
  return out;
}

}  // namespace quelt::harness::internal
