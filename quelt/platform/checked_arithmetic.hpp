// Guarded unsigned arithmetic. Every operation either yields the exact result
// or raises a panic with the fault's fixed message and the caller's source
// position; nothing wraps and nothing is undefined behaviour, whatever the
// operands. The fast path is inline; the fault path is one cold function.
#pragma once

#include <concepts>
#include <string_view>

#include "quelt/platform/source_position.hpp"

namespace quelt::platform {

enum class ArithmeticFault : unsigned char {
  MultiplyOverflow,
  AddOverflow,
  DivideByZero,
  RemainderByZero,
};

// The fixed message a fault panics with, e.g. "attempt to divide by zero".
std::string_view arithmetic_fault_message(ArithmeticFault fault) noexcept;

// Raises the panic of `fault` at `where`. Never returns.
[[noreturn, gnu::cold, gnu::noinline]] void raise_arithmetic_fault(ArithmeticFault fault,
                                                                   const SourcePosition& where);

template <std::unsigned_integral T>
[[nodiscard]] constexpr T checked_mul(T lhs, T rhs, const SourcePosition& where) {
  T result{};
  if (__builtin_mul_overflow(lhs, rhs, &result)) [[unlikely]] {
    raise_arithmetic_fault(ArithmeticFault::MultiplyOverflow, where);
  }
  return result;
}

template <std::unsigned_integral T>
[[nodiscard]] constexpr T checked_add(T lhs, T rhs, const SourcePosition& where) {
  T result{};
  if (__builtin_add_overflow(lhs, rhs, &result)) [[unlikely]] {
    raise_arithmetic_fault(ArithmeticFault::AddOverflow, where);
  }
  return result;
}

template <std::unsigned_integral T>
[[nodiscard]] constexpr T checked_div(T lhs, T rhs, const SourcePosition& where) {
  if (rhs == 0) [[unlikely]] {
    raise_arithmetic_fault(ArithmeticFault::DivideByZero, where);
  }
  return static_cast<T>(lhs / rhs);
}

template <std::unsigned_integral T>
[[nodiscard]] constexpr T checked_rem(T lhs, T rhs, const SourcePosition& where) {
  if (rhs == 0) [[unlikely]] {
    raise_arithmetic_fault(ArithmeticFault::RemainderByZero, where);
  }
  return static_cast<T>(lhs % rhs);
}

}  // namespace quelt::platform
