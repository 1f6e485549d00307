// Runs a built executable as a child process and records what it does: the
// bytes it writes to stdout and stderr, how it ended, and whether it had to be
// killed. Meant for end-to-end tests, so it favours exactness (byte-for-byte
// output, real argv/environment control, odd descriptor setups) over speed.
//
// Thread safety: run_process may be called from several threads at once. It
// changes no process-wide state (SIGPIPE is blocked only in the calling thread,
// and only while it writes to the child's stdin). Every descriptor it creates
// is close-on-exec, so children started concurrently by other threads do not
// inherit them. Do not modify the environment (setenv/putenv) while a call
// with inherit_environment == true is starting a child.
#pragma once

#include <chrono>
#include <cstddef>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quelt::testing {

// How one of the child's standard descriptors is set up.
enum class StreamMode {
  // stdin: a pipe that delivers ProcessOptions::stdin_data and then end-of-file
  // (at once when the data is empty). stdout/stderr: a pipe whose contents are
  // captured into ProcessResult::out / ::err.
  Pipe,
  // The descriptor is closed in the child when it starts.
  Closed,
  // stdout/stderr only: a pipe whose read end is already closed. Writes fail
  // with EPIPE, or the child is killed by SIGPIPE unless it ignores that
  // signal (it starts with the default disposition).
  BrokenPipe,
  // Opened on /dev/full: writes fail with ENOSPC; reads (stdin) return an
  // endless stream of zero bytes.
  DevFull,
  // Opened on /dev/null.
  DevNull,
  // The slave side of a pseudo-terminal. All streams set to Pty share ONE
  // terminal. The child becomes a session leader with that terminal as its
  // controlling terminal.
  //
  // The terminal is in raw mode (cfmakeraw): no output post-processing (so
  // "\n" stays "\n", not "\r\n"), no echo, no line editing, no signal keys, no
  // CR/NL translation of input. Bytes pass through unchanged in both
  // directions, which is what output comparisons need. Its window size is
  // 80 columns x 24 rows.
  //
  // Output: everything written to the terminal goes to ProcessResult::out when
  // stdout is Pty, otherwise to ProcessResult::err when stderr is Pty, and is
  // discarded when only stdin is Pty. Input: stdin_data is written to the
  // terminal; a raw terminal has no end-of-file, so a child that reads stdin
  // until EOF blocks after the data (until the timeout).
  Pty,
};

std::string_view to_string(StreamMode mode) noexcept;

struct ProcessOptions {
  // Executable to run, passed to execve: there is no PATH lookup. A relative
  // path is resolved against the caller's current directory (not against
  // working_directory).
  std::string path;
  // nullopt: argv is {path}. An empty vector starts the child with argv ==
  // {NULL}, i.e. argc == 0. (Linux 5.18 and later turn an empty argv into
  // {""} inside execve, so there the child sees argc == 1 with an empty
  // argv[0]; the runner itself always passes the empty vector through.)
  std::optional<std::vector<std::string>> argv;
  // Start from this process's environment, or from an empty one.
  bool inherit_environment = true;
  // Applied in order on top of the starting environment: a value sets the
  // variable (replacing any earlier value), nullopt removes it.
  std::vector<std::pair<std::string, std::optional<std::string>>> env;
  StreamMode stdin_mode = StreamMode::Pipe;
  // Only allowed when stdin_mode is Pipe or Pty.
  std::string stdin_data;
  StreamMode stdout_mode = StreamMode::Pipe;
  StreamMode stderr_mode = StreamMode::Pipe;
  // The child's working directory; nullopt keeps the caller's.
  std::optional<std::string> working_directory;
  // Must be positive. When it elapses before the child has exited and its
  // captured streams are closed, the child's whole process group is killed
  // with SIGKILL and ProcessResult::timed_out is set. (A child that exits but
  // leaves a background process holding its stdout/stderr open is therefore
  // waited for until the timeout. Streams still held open by processes that
  // left the group are abandoned 5 s after the kill.) Timeouts beyond ten
  // years are cut to ten years.
  std::chrono::milliseconds timeout{120000};
  // Most bytes kept per captured stream; the rest is read and discarded, and
  // ProcessResult::output_truncated is set. Guards against a runaway child
  // filling memory.
  std::size_t output_limit = std::size_t{256} << 20;
};

struct ProcessResult {
  std::string out;  // bytes written to stdout, exactly (plus the terminal's, see StreamMode::Pty)
  std::string err;  // bytes written to stderr, exactly
  std::optional<int> exit_status;  // set when the child exited normally
  std::optional<int> signal;       // set when the child was killed by a signal
  bool timed_out = false;          // the runner killed the process group after the timeout
  bool output_truncated = false;   // out or err hit ProcessOptions::output_limit

  bool exited_with(int status) const noexcept { return exit_status == status; }
  bool killed_by(int signal_number) const noexcept { return signal == signal_number; }
};

// Starts the child, feeds its stdin, captures its output and reaps it.
//
// Throws std::invalid_argument for unusable options (a StreamMode outside the
// enumerators, an empty path, NUL bytes in strings, an environment name that
// is empty or contains '=', stdin_data with a stdin_mode that cannot carry it,
// BrokenPipe for stdin, a timeout <= 0).
// Throws std::system_error when the child cannot be started (executable
// missing or not executable, working directory missing, ...) -- the message
// names the path and the step that failed -- or when the operating system
// fails the runner itself (no pipes, no pty, poll failing, ...).
ProcessResult run_process(const ProcessOptions& options);

// A readable summary for test failure messages: how the child ended, and both
// outputs with non-printable bytes escaped (long outputs are shortened in the
// middle).
std::string describe(const ProcessResult& result);
std::ostream& operator<<(std::ostream& os, const ProcessResult& result);

}  // namespace quelt::testing
