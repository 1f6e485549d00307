// UTF-8 checks and the lossy decoding the reports apply to captured output.
// Internal to the harness.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace quelt::harness::internal {

// Whether `bytes` is well-formed UTF-8 (no overlong forms, no surrogates,
// nothing above U+10FFFF).
bool is_valid_utf8(std::string_view bytes) noexcept;

// `bytes` with every invalid sequence (each maximal ill-formed prefix)
// replaced by U+FFFD; valid text is returned unchanged.
std::string lossy_utf8(std::string_view bytes);

}  // namespace quelt::harness::internal
