/*
 * Supplies a reader over the live process environment and a wrapper that turns any reader's
 * malformed text into nullopt.
 */
#include "quelt/harness/frontend/environment.hpp"

#include <cstdlib>

#include "quelt/harness/internal/utf8.hpp"

namespace quelt::harness {

EnvironmentReader process_environment() {
  return [](std::string_view name) -> std::optional<std::string> {
    // The copy into a string gives getenv the terminating null that a string_view need not have.
    const char* value = std::getenv(std::string(name).c_str());
    if (value == nullptr) {
      return std::nullopt;
    }
    return std::string(value);
  };
}

std::optional<std::string> read_text_variable(const EnvironmentReader& environment,
                                              std::string_view name) {
  std::optional<std::string> value = environment(name);
  if (value && !internal::is_valid_utf8(*value)) {
    return std::nullopt;
  }
  return value;
}

}  // namespace quelt::harness
