/*
 * Formats a std::system_error as display text, choosing the form by its category.
 */
#include "quelt/harness/internal/io_error.hpp"

namespace quelt::harness::internal {

std::string describe_io_error(const std::system_error& error) {
  const std::error_category& category = error.code().category();
  // Any other category numbers its errors its own way.
  if (category != std::generic_category() && category != std::system_category()) {
    return error.code().message();
  }
  return error.code().message() + " (os error " + std::to_string(error.code().value()) + ")";
}

}  // namespace quelt::harness::internal
