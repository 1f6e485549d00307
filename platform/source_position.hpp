// A position in this workspace's sources, as panic reports print it:
// file ":" line ":" column, the file relative to the workspace root and
// without its extension (for example "crates/quelt-runtime/src/blocked_data").
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace quelt::platform {

struct SourcePosition {
  std::string_view file;
  std::uint32_t line = 0;
  std::uint32_t column = 0;

  friend constexpr bool operator==(const SourcePosition&, const SourcePosition&) = default;
};

// "file:line:column"; a position without a line (line 0) prints its file alone.
std::string to_string(const SourcePosition& position);

}  // namespace quelt::platform
