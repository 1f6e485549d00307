// The runtime start: what happens between the operating system's call of
// main() and the executable's own code, and how the process ends.
#pragma once

#include <string>
#include <vector>

namespace quelt::platform {

// What the process does with SIGPIPE.
enum class BrokenPipeMode : unsigned char {
  Default,  // ignored: writing to a closed pipe is a write error (EPIPE)
  Inherit,  // left as the parent process set it
};

using HandOffEntry = void (*)();

// Prepares the process and runs `hand_off`:
//   1. the main thread is named "main";
//   2. each of descriptors 0, 1 and 2 that is closed is reopened on
//      "/dev/null" (the process aborts when that is impossible);
//   3. SIGPIPE is ignored (BrokenPipeMode::Default);
//   4. the stack-overflow guard and the crash line's handlers are installed;
//   5. the arguments are stored for process_arguments().
// When `hand_off` returns, standard output is flushed and 0 is returned. A
// panic or exception escaping it is reported and gives 101.
int runtime_start(HandOffEntry hand_off, int argc, char** argv,
                  BrokenPipeMode mode = BrokenPipeMode::Default);

// The process's arguments as runtime_start stored them, the program path
// first; empty when the process was started without any argument at all.
[[nodiscard]] std::vector<std::string> process_arguments();

// Flushes the buffered standard streams (std::cout, std::cerr, stdout,
// stderr).
void flush_standard_streams();

// Flushes the standard streams and ends the process with `status`.
[[noreturn]] void exit_process(int status);

inline constexpr int exit_success = 0;
inline constexpr int exit_failure = 101;

}  // namespace quelt::platform
