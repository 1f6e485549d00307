// Fuzzes the terminfo reader and the capability expander. The whole input is
// read as a compiled description (and, when it is one, its colour sequences
// are expanded); it is also read as a parameter count (low nibble of the
// first byte, at most 9), that many 32-bit little-endian parameters, and the
// rest as a capability string to expand.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "quelt/platform/terminal_capabilities.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);

  if (const auto description = quelt::platform::parse_terminfo(bytes)) {
    const quelt::platform::TerminalColours colours(*description);
    for (std::uint32_t c = 0; c < 9; ++c) {
      static_cast<void>(colours.set_foreground(c));
    }
    static_cast<void>(colours.reset());
  }

  if (size == 0) {
    return 0;
  }
  std::size_t count = data[0] & 0x0FU;
  count = count > 9 ? 9 : count;
  std::vector<int> parameters;
  std::size_t at = 1;
  for (; parameters.size() < count && at + 4 <= size; at += 4) {
    const std::uint32_t bits = static_cast<std::uint32_t>(data[at]) |
                               static_cast<std::uint32_t>(data[at + 1]) << 8U |
                               static_cast<std::uint32_t>(data[at + 2]) << 16U |
                               static_cast<std::uint32_t>(data[at + 3]) << 24U;
    parameters.push_back(static_cast<int>(bits));
  }
  const std::string_view capability = bytes.substr(at);
  const auto expanded = quelt::platform::expand_capability(capability, parameters);
  if (expanded) {
    // Expansion is a pure function, and removing padding never adds bytes.
    if (quelt::platform::expand_capability(capability, parameters) != expanded ||
        quelt::platform::strip_padding(*expanded).size() > expanded->size()) {
      std::abort();
    }
  }
  return 0;
}
