// A position in this workspace's sources, as panic reports print it:
// file ":" line ":" column, the file relative to the workspace root and
// without its extension (for example "crates/quelt-runtime/src/blocked_data").
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#if !defined(__clang__)
#include <source_location>
#endif

// The prefix that the compiler's file names carry before the workspace-relative
// path, as "/home/me/quelt/". The build defines it for every target; a file
// outside that root keeps its whole path.
#ifndef QUELT_SOURCE_ROOT
#define QUELT_SOURCE_ROOT ""
#endif

namespace quelt::platform {

struct SourcePosition {
  std::string_view file;
  std::uint32_t line = 0;
  std::uint32_t column = 0;

  friend constexpr bool operator==(const SourcePosition&, const SourcePosition&) = default;
};

// "file:line:column"; a position without a line (line 0) prints its file alone.
std::string to_string(const SourcePosition& position);

// A compiler's file name made workspace-relative: `root` taken off its front
// when it starts with it, and the extension of its last component dropped.
constexpr std::string_view workspace_file(std::string_view file,
                                          std::string_view root = QUELT_SOURCE_ROOT) {
  if (!root.empty() && file.starts_with(root)) {
    file.remove_prefix(root.size());
  }
  const std::size_t slash = file.rfind('/');
  const std::size_t name_start = slash == std::string_view::npos ? 0 : slash + 1;
  const std::size_t dot = file.rfind('.');
  // A leading dot starts a name (".hidden"), not an extension.
  if (dot != std::string_view::npos && dot > name_start) {
    file = file.substr(0, dot);
  }
  return file;
}

constexpr SourcePosition workspace_position(const char* file, std::uint_least32_t line,
                                            std::uint_least32_t column) {
  return SourcePosition{workspace_file(file), static_cast<std::uint32_t>(line),
                        static_cast<std::uint32_t>(column)};
}

}  // namespace quelt::platform

// The position of the QUELT_HERE token itself: its file, line and column.
// It is an object-like macro on purpose: inside a function-like macro or as
// a default argument, g++ and clang++ place a call at different columns,
// while both place the token of an object-like macro where it is written.
// A function-like macro of ours that needs its invocation's position puts
// QUELT_HERE in an object-like macro of its own the same way.
#if defined(__clang__)
#define QUELT_HERE \
  (::quelt::platform::workspace_position(__builtin_FILE(), __builtin_LINE(), __builtin_COLUMN()))
#else
#define QUELT_HERE                                                                    \
  (::quelt::platform::workspace_position(std::source_location::current().file_name(), \
                                         std::source_location::current().line(),      \
                                         std::source_location::current().column()))
#endif
