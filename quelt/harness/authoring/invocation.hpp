// The position of a macro's invocation: the line and column of the macro's
// name, as the check and registration macros record it.
//
// QUELT_INVOCATION_LINE and QUELT_INVOCATION_COLUMN give it only where they
// appear in the replacement of an object-like macro: g++ and clang++ 14 both
// give such tokens the position of the macro's name, while inside a
// function-like macro clang++ 14 gives the end of the invocation.
#pragma once

#if !defined(__clang__)
#include <source_location>  // g++ 12 has no __builtin_COLUMN
#endif

#include "quelt/harness/authoring/basics.hpp"

#if defined(__clang__)
#define QUELT_INVOCATION_LINE __builtin_LINE()
#define QUELT_INVOCATION_COLUMN __builtin_COLUMN()
#else
#define QUELT_INVOCATION_LINE __builtin_LINE()
#define QUELT_INVOCATION_COLUMN std::source_location::current().column()
#endif

namespace quelt::harness::invocation {

// A position carried in a type, so that an object-like macro can place it
// before the tokens of a declaration that its arguments complete.
template <U32 Line, U32 Column>
struct At {
  static constexpr U32 line = Line;
  static constexpr U32 column = Column;
};

}  // namespace quelt::harness::invocation
