// Stack backtraces for panic reports, symbolised from the executable's own
// debug information (function names demangled, file and line where the
// debug information has them).
#pragma once

#include <string>

namespace quelt::platform {

enum class BacktraceStyle : unsigned char {
  Off,
  Short,  // leaves out the panic machinery above the panic and the harness below the test
  Full,   // every frame, with its address
};

// The backtrace of the calling thread, rendered as
//
//   stack backtrace:
//      0: function name
//                at path/to/file.cpp:42
//
// and, for the short style, a closing note that names the setting for the
// full one. Never throws; a frame that cannot be symbolised shows its
// address or "<unknown>".
std::string render_backtrace(BacktraceStyle style);

}  // namespace quelt::platform
