/*
 * Maps each arithmetic fault to its fixed text and raises the panic with it, which gives the
 * inline checked operations one shared way out when their operands are not acceptable.
 */
#include "quelt/platform/checked_arithmetic.hpp"

#include <string>

#include "quelt/platform/panic.hpp"

namespace quelt::platform {

std::string_view arithmetic_fault_message(ArithmeticFault fault) noexcept {
  switch (fault) {
    case ArithmeticFault::MultiplyOverflow:
      return "attempt to multiply with overflow";
    case ArithmeticFault::AddOverflow:
      return "attempt to add with overflow";
    case ArithmeticFault::DivideByZero:
      return "attempt to divide by zero";
    case ArithmeticFault::RemainderByZero:
      return "attempt to calculate the remainder with a divisor of zero";
  }
  // Reached only for a value that is none of the enumerators.
  return "arithmetic fault";
}

void raise_arithmetic_fault(ArithmeticFault fault, const SourcePosition& where) {
  panic(std::string(arithmetic_fault_message(fault)), where);
}

}  // namespace quelt::platform
