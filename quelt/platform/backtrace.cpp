/*
 * Collects the calling thread's stack with libbacktrace and renders it as text. render_backtrace
 * hands a Collector to backtrace_full, whose callback frame_found adds one Frame per call,
 * innermost first, and looks in the symbol table through symbol_found when the debug information
 * gives no function name. For the short style trim_for_short then cuts frames off both ends, and
 * what is left is numbered from 0. Errors from the library are dropped, so they show up as missing
 * names or frames.
 */
#include "quelt/platform/backtrace.hpp"

#include <backtrace.h>
#include <cxxabi.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <string_view>
#include <vector>

#include "quelt/platform/panic.hpp"

namespace quelt::platform {
namespace {

struct Frame {
  std::uintptr_t pc = 0;
  std::string function;
  std::string file;
  int line = 0;
};

std::string demangle(const char* name) {
  if (name == nullptr) {
    return {};
  }
  int status = 0;
  char* demangled = abi::__cxa_demangle(name, nullptr, nullptr, &status);
  // Names that are not mangled C++ ones, such as main, fail here and are shown as they are.
  if (status != 0 || demangled == nullptr) {
    return name;
  }
  std::string text(demangled);
  std::free(demangled);
  return text;
}

void ignore_error(void* /*data*/, const char* /*message*/, int /*errnum*/) {}

backtrace_state* shared_state() {
  // libbacktrace keeps its symbol tables in the state; one state, made
  // thread-safe, serves every thread for the life of the process.
  static backtrace_state* const state = backtrace_create_state(nullptr, 1, ignore_error, nullptr);
  return state;
}

struct Collector {
  backtrace_state* state;
  std::vector<Frame> frames;
};

void symbol_found(void* data, std::uintptr_t /*pc*/, const char* symbol, std::uintptr_t /*value*/,
                  std::uintptr_t /*size*/) {
  auto* frame = static_cast<Frame*>(data);
  if (symbol != nullptr) {
    frame->function = demangle(symbol);
  }
}

int frame_found(void* data, std::uintptr_t pc, const char* file, int line, const char* function) {
  auto* collector = static_cast<Collector*>(data);
  Frame frame;
  frame.pc = pc;
  frame.line = line;
  if (file != nullptr) {
    frame.file = file;
  }
  if (function != nullptr) {
    frame.function = demangle(function);
  } else {
    // Passing the address of a local works because backtrace_syminfo calls back before it returns.
    backtrace_syminfo(collector->state, pc, symbol_found, ignore_error, &frame);
  }
  collector->frames.push_back(std::move(frame));
  // A nonzero return ends the walk, which caps the list at 256 frames, for example in runaway
  // recursion.
  return collector->frames.size() >= 256 ? 1 : 0;
}

bool starts_with(const std::string& text, std::string_view prefix) {
  return std::string_view(text).substr(0, prefix.size()) == prefix;
}

// Whether `entry` occurs in `text` right after a space (a qualified name in
// a signature, after its return type).
bool contains_after_space(const std::string& text, std::string_view entry) {
  const std::string_view view(text);
  for (std::size_t at = view.find(entry); at != std::string_view::npos;
       at = view.find(entry, at + 1)) {
    // Finds a name such as `unsigned long quelt::platform::checked_mul<...`, since demangled
    // template functions begin with their return type. A match at 0 has no character before it to
    // look at.
    if (at > 0 && view[at - 1] == ' ') {
      return true;
    }
  }
  return false;
}

bool ends_with(const std::string& text, std::string_view suffix) {
  // The size is checked first because the subtraction would wrap for a text shorter than the
  // suffix.
  return text.size() >= suffix.size() &&
         std::string_view(text).substr(text.size() - suffix.size()) == suffix;
}

// Short backtraces show the frames between the panic machinery and the
// boundary where the harness or the runtime start called the user's code.
std::vector<Frame> trim_for_short(std::vector<Frame> frames) {
  // The entries through which a panic starts; everything above the deepest
  // of them (the report, the backtrace itself) is machinery too.
  constexpr std::string_view panic_entries[] = {
      "quelt::platform::panic(",
      "quelt::platform::report_panic(",
      "quelt::platform::report_escaped_exception(",
      "quelt::platform::raise_arithmetic_fault(",
      "quelt::platform::checked_",
  };
  constexpr std::string_view boundary = "quelt::platform::run_with_short_backtrace(";
  constexpr std::string_view boundary_adapter_file = "quelt/platform/panic.hpp";

  // Without a boundary frame the range runs to the end of the list. Example: 0 render_backtrace, 1
  // report_panic, 2 panic, 3 the test, 4 the adapter, 5 the boundary. The first loop sets last to
  // 5, the second sets first to 3, the adapter step lowers last to 4, and frame 3 alone remains.
  std::size_t last = frames.size();
  for (std::size_t i = 0; i < frames.size(); ++i) {
    if (starts_with(frames[i].function, boundary)) {
      last = i;
      break;
    }
  }
  std::size_t first = 0;
  // There is no break on a match: a later one overwrites an earlier one, so first ends up just
  // past the outermost panic entry inside the boundary.
  for (std::size_t i = 0; i < last; ++i) {
    for (const std::string_view entry : panic_entries) {
      if (starts_with(frames[i].function, entry) || contains_after_space(frames[i].function, entry)) {
        first = i + 1;
      }
    }
  }
  // The boundary's own call adapter sits right above it.
  while (last > first && ends_with(frames[last - 1].file, boundary_adapter_file)) {
    --last;
  }
  return {std::make_move_iterator(frames.begin() + static_cast<std::ptrdiff_t>(first)),
          std::make_move_iterator(frames.begin() + static_cast<std::ptrdiff_t>(last))};
}

}  // namespace

std::string render_backtrace(BacktraceStyle style) {
  if (style == BacktraceStyle::Off) {
    return {};
  }
  std::string text = "stack backtrace:\n";
  // An exception in here ends the list but keeps the lines already added, followed by the
  // unavailable line.
  try {
    Collector collector{shared_state(), {}};
    // A null state leaves the frame list empty, so the heading is followed by no frames.
    if (collector.state != nullptr) {
      backtrace_full(collector.state, 0, frame_found, ignore_error, &collector);
    }
    std::vector<Frame> frames = style == BacktraceStyle::Short
                                    ? trim_for_short(std::move(collector.frames))
                                    : std::move(collector.frames);
    std::size_t index = 0;
    for (const Frame& frame : frames) {
      char number[32];
      std::snprintf(number, sizeof number, "%4zu: ", index++);
      text += number;
      if (style == BacktraceStyle::Full) {
        char address[32];
        std::snprintf(address, sizeof address, "0x%016jx - ",
                      static_cast<std::uintmax_t>(frame.pc));
        text += address;
      }
      text += frame.function.empty() ? "<unknown>" : frame.function;
      text += '\n';
      if (!frame.file.empty()) {
        text += "             at ";
        text += frame.file;
        text += ':';
        text += std::to_string(frame.line);
        text += '\n';
      }
    }
  } catch (...) {
    text += "      <backtrace unavailable>\n";
  }
  if (style == BacktraceStyle::Short) {
    text += "note: Some details are omitted, run with `";
    text += backtrace_variable;
    text += "=full` for a verbose backtrace.\n";
  }
  return text;
}

}  // namespace quelt::platform
