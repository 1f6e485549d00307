// How the front end names an I/O failure in its error lines.
#pragma once

#include <string>
#include <system_error>

namespace quelt::harness::internal {

// The failure's text, followed by " (os error N)" when it is an operating
// system error, as in "Broken pipe (os error 32)".
std::string describe_io_error(const std::system_error& error);

}  // namespace quelt::harness::internal
