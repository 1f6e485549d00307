// UTF-8 checks and the lossy decoding the reports apply to captured output.
// Internal to the harness.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "quelt/harness/internal/chunked_text.hpp"

namespace quelt::harness::internal {

// One step of decoding `bytes` at offset `at`: the length and code point of
// the well-formed sequence that starts there, or, with `valid` false, the
// length of the longest prefix there that could have begun one (at least one
// byte; callers replace it as a whole) and U+FFFD as `code_point`. With `at`
// at or past the end, the step is empty and invalid.
struct Utf8Step {
  std::size_t length;
  char32_t code_point;
  bool valid;
};
Utf8Step decode_utf8_step(std::string_view bytes, std::size_t at) noexcept;

// Whether `bytes` is well-formed UTF-8 (no overlong forms, no surrogates,
// nothing above U+10FFFF).
bool is_valid_utf8(std::string_view bytes) noexcept;

// `bytes` with every invalid sequence (each maximal ill-formed prefix)
// replaced by U+FFFD; valid text is returned unchanged.
std::string lossy_utf8(std::string_view bytes);

// lossy_utf8(bytes) appended to `out` piece by piece.
void append_lossy_utf8(std::string_view bytes, ChunkedText& out);

}  // namespace quelt::harness::internal
