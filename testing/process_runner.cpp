/*
 * Starts a program in its own process group, feeds its stdin, collects its output and reports how
 * it ended. Options are checked first, then argv, environment and descriptors are prepared so that
 * little work is left between fork and execve. The child reports a failed start through a
 * close-on-exec pipe, which the parent reads before going on. One poll loop then serves input,
 * output, child exit and deadline together. The plan handed to the child holds raw pointers and
 * descriptor numbers, so the locals and stream owners behind it must stay alive until the child
 * has started.
 */
#include "testing/process_runner.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#if __has_include(<linux/close_range.h>)
#include <linux/close_range.h>
#endif
#ifndef CLOSE_RANGE_CLOEXEC
// Lets the code build with headers that lack the flag. A kernel that rejects it makes the call
// fail, and run_child then falls back to marking descriptors one by one.
#define CLOSE_RANGE_CLOEXEC (1U << 2)
#endif

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstring>
#include <filesystem>
#include <ostream>
#include <stdexcept>
#include <system_error>

namespace quelt::testing {
namespace {

using Clock = std::chrono::steady_clock;

// After the timeout kill, how long to keep draining the captured streams. A
// process that escaped the process group may hold them open forever.
constexpr std::chrono::milliseconds kDrainAfterKill{5000};
// Longer timeouts are cut to this, which keeps the deadline arithmetic far
// from overflowing.
constexpr std::chrono::milliseconds kLongestTimeout = std::chrono::hours(24 * 365 * 10);
// Poll interval for the child's exit when pidfd_open is not available.
constexpr int kReapPollMs = 10;

// Takes the error as a number because building the message string may itself change errno. The
// number stays available to callers through the exception's code().
[[noreturn]] void throw_errno(int error, const std::string& what) {
  throw std::system_error(error, std::generic_category(), "run_process: " + what);
}

// For a failed call just made: errno is read before anything can change it.
[[noreturn]] void throw_last_error(const char* what) {
  const int error = errno;
  throw_errno(error, what);
}

[[noreturn]] void throw_invalid(const std::string& what) {
  throw std::invalid_argument("run_process: " + what);
}

// Owns one descriptor.
class Fd {
 public:
  // A value of -1 means nothing is owned; reset() and the destructor then do nothing.
  Fd() = default;
  explicit Fd(int fd) noexcept : fd_(fd) {}
  // The source is left at -1, so a moved descriptor is closed once, by its new owner. The number
  // itself does not change, which lets ChildPlan hold plain numbers while ownership moves around.
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    // Without this check a self-move would close the very descriptor that is to be kept.
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }

  int get() const noexcept { return fd_; }
  bool valid() const noexcept { return fd_ >= 0; }
  // close() is not retried on EINTR: on Linux the descriptor is gone anyway.
  void reset() noexcept {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

// Moves a fresh descriptor above 0..2, so that in the child no dup2 onto a
// standard descriptor can clobber a source that is still needed, and
// dup2(source, target) never degenerates into a no-op that would keep
// close-on-exec set. The result stays close-on-exec.
Fd above_stdio(Fd fd, const char* what) {
  // Example: if the test process runs with stdin closed, pipe2 may return 0. F_DUPFD_CLOEXEC then
  // picks the lowest free number from 3 up, and the original 0 is closed when the parameter is
  // destroyed.
  if (fd.get() > 2) return fd;
  const int moved = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, 3);
  if (moved < 0) throw_last_error(what);
  return Fd(moved);
}

struct PipeEnds {
  Fd read;
  Fd write;
};

PipeEnds make_pipe() {
  std::array<int, 2> fds{};
  if (::pipe2(fds.data(), O_CLOEXEC) != 0) throw_last_error("cannot create a pipe");
  // Both raw ends get an owner before either is moved, so a throw from the first above_stdio call
  // still closes both.
  Fd raw_read(fds[0]);
  Fd raw_write(fds[1]);
  PipeEnds ends;
  ends.read = above_stdio(std::move(raw_read), "cannot create a pipe");
  ends.write = above_stdio(std::move(raw_write), "cannot create a pipe");
  return ends;
}

void set_nonblocking(int fd) {
  // F_SETFL replaces the whole flag set, so the current flags are read first and kept. The flag
  // belongs to the open file description and not to the descriptor number: it is set on the
  // parent's pipe end or the pty master, and the child's end stays blocking.
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) {
    throw_last_error("cannot make a descriptor non-blocking");
  }
}

Fd open_device(const char* path, int flags) {
  int fd;
  do {
    // O_NOCTTY keeps a terminal opened here from becoming the test process's own controlling
    // terminal; the child claims it explicitly later. O_CLOEXEC is set in the open itself, so a
    // fork in another thread cannot slip in between.
    fd = ::open(path, flags | O_CLOEXEC | O_NOCTTY);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    const int error = errno;
    throw_errno(error, std::string("cannot open ") + path);
  }
  return above_stdio(Fd(fd), "cannot move a descriptor");
}

struct PseudoTerminal {
  Fd master;
  Fd slave;
};

// The order matters: the slave cannot be opened until the master has been granted and unlocked.
// The terminal is fully configured before fork, so the child's first byte already passes through a
// raw terminal.
PseudoTerminal open_pseudo_terminal() {
  PseudoTerminal pty;
  pty.master = open_device("/dev/ptmx", O_RDWR);
  if (::grantpt(pty.master.get()) != 0 || ::unlockpt(pty.master.get()) != 0) {
    throw_last_error("cannot unlock a pseudo-terminal");
  }
  std::array<char, 256> name{};
  // The _r variant fills a local buffer; plain ptsname may use a static one, which concurrent
  // calls would share.
  if (::ptsname_r(pty.master.get(), name.data(), name.size()) != 0) {
    throw_last_error("cannot get the name of a pseudo-terminal");
  }
  pty.slave = open_device(name.data(), O_RDWR);

  termios settings{};
  if (::tcgetattr(pty.slave.get(), &settings) != 0) {
    throw_last_error("cannot read the pseudo-terminal settings");
  }
  ::cfmakeraw(&settings);
  if (::tcsetattr(pty.slave.get(), TCSANOW, &settings) != 0) {
    throw_last_error("cannot configure the pseudo-terminal");
  }
  winsize size{};
  size.ws_row = 24;
  size.ws_col = 80;
  if (::ioctl(pty.slave.get(), TIOCSWINSZ, &size) != 0) {
    throw_last_error("cannot set the pseudo-terminal window size");
  }
  // The master is both read and written from the poll loop, so neither direction may block.
  set_nonblocking(pty.master.get());
  return pty;
}

// execve and chdir take C strings, which end at the first NUL. Without this check a value of three
// bytes, 'a', NUL, 'b', would silently reach the child as "a".
void check_no_nul(const std::string& value, const std::string& what) {
  if (value.find('\0') != std::string::npos) throw_invalid(what + " contains a NUL byte");
}

// A number cast to StreamMode that matches no enumerator falls out of the switch and yields false.
bool is_known(StreamMode mode) {
  switch (mode) {
    case StreamMode::Pipe:
    case StreamMode::Closed:
    case StreamMode::BrokenPipe:
    case StreamMode::DevFull:
    case StreamMode::DevNull:
    case StreamMode::Pty:
      return true;
  }
  return false;
}

// Runs before any descriptor or process exists, so a rejected option leaves nothing to undo. Later
// steps depend on it: the set-up switches expect known modes, and run_process calls front() on the
// path without testing for empty.
void validate(const ProcessOptions& options) {
  const std::pair<const char*, StreamMode> modes[] = {{"stdin_mode", options.stdin_mode},
                                                      {"stdout_mode", options.stdout_mode},
                                                      {"stderr_mode", options.stderr_mode}};
  for (const auto& [name, mode] : modes) {
    if (!is_known(mode)) {
      throw_invalid(std::string(name) + " has no StreamMode value (" +
                    std::to_string(static_cast<int>(mode)) + ")");
    }
  }
  if (options.path.empty()) throw_invalid("path is empty");
  check_no_nul(options.path, "path");
  if (options.argv) {
    for (std::size_t i = 0; i < options.argv->size(); ++i) {
      check_no_nul((*options.argv)[i], "argv[" + std::to_string(i) + "]");
    }
  }
  for (const auto& [name, value] : options.env) {
    if (name.empty()) throw_invalid("an environment variable name is empty");
    if (name.find('=') != std::string::npos) {
      throw_invalid("environment variable name '" + name + "' contains '='");
    }
    check_no_nul(name, "an environment variable name");
    if (value) check_no_nul(*value, "the value of environment variable " + name);
  }
  if (options.working_directory) {
    if (options.working_directory->empty()) throw_invalid("working_directory is empty");
    check_no_nul(*options.working_directory, "working_directory");
  }
  if (options.stdin_mode == StreamMode::BrokenPipe) {
    throw_invalid("stdin cannot be BrokenPipe (it applies to stdout and stderr)");
  }
  // Pipe and Pty are the modes for which supervise sets up a writer; with another mode the data
  // would be dropped without notice.
  if (!options.stdin_data.empty() && options.stdin_mode != StreamMode::Pipe &&
      options.stdin_mode != StreamMode::Pty) {
    throw_invalid("stdin_data needs stdin_mode Pipe or Pty, not " +
                  std::string(to_string(options.stdin_mode)));
  }
  if (options.timeout.count() <= 0) throw_invalid("timeout must be positive");
}

// The '=' must follow the name directly. For the name "LANG", the entry "LANGUAGE=en" shares the
// prefix but has 'U' at index 4, so it does not match. The size test comes first and keeps that
// index in range.
bool names_variable(const std::string& entry, const std::string& name) {
  return entry.size() > name.size() && entry.compare(0, name.size(), name) == 0 &&
         entry[name.size()] == '=';
}

std::vector<std::string> build_environment(const ProcessOptions& options) {
  std::vector<std::string> env;
  if (options.inherit_environment) {
    // environ can be null, for example after clearenv, hence the test before the first
    // dereference.
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
      env.emplace_back(*entry);
    }
  }
  for (const auto& change : options.env) {
    const std::string& name = change.first;
    const std::optional<std::string>& value = change.second;
    const auto matches = [&name](const std::string& entry) { return names_variable(entry, name); };
    if (!value) {
      // Removes each matching entry, since an inherited environment may hold the same name more
      // than once.
      std::erase_if(env, matches);
      continue;
    }
    const auto first = std::find_if(env.begin(), env.end(), matches);
    if (first == env.end()) {
      env.push_back(name + "=" + *value);
    } else {
      *first = name + "=" + *value;
      // The first match is replaced in place and later duplicates are dropped, so the child cannot
      // find an old value. Example: A=1, B=2, A=3 with A set to 9 becomes A=9, B=2.
      env.erase(std::remove_if(std::next(first), env.end(), matches), env.end());
    }
  }
  return env;
}

// The pointers lead into the given strings, so that vector must outlive the result and must not be
// changed or resized. An empty vector gives a lone nullptr, which is a valid empty list for
// execve.
std::vector<char*> null_terminated(std::vector<std::string>& strings) {
  std::vector<char*> pointers;
  pointers.reserve(strings.size() + 1);
  for (std::string& s : strings) pointers.push_back(s.data());
  pointers.push_back(nullptr);
  return pointers;
}

// What the child reports through the exec-status pipe when it fails before
// (or at) execve.
enum class ChildStep : int {
  Session,
  ControllingTerminal,
  StandardDescriptors,
  WorkingDirectory,
  Exec
};

// Sent through the pipe as raw bytes, which works because both ends are the same program image.
// Keep it trivially copyable and free of pointers; start_child rebuilds it with memcpy.
struct ChildFailure {
  ChildStep step;
  int error;
};

// Everything the child needs, prepared before fork so that the child only
// makes async-signal-safe calls.
struct ChildPlan {
  // These pointers are borrowed from locals of run_process, which have to live until start_child
  // has forked.
  const char* path = nullptr;
  char* const* argv = nullptr;
  char* const* envp = nullptr;
  const char* working_directory = nullptr;
  // For descriptors 0..2: the descriptor to dup2 there, or -1 to close it.
  std::array<int, 3> stdio{{-1, -1, -1}};
  int terminal = -1;  // pty slave: the child starts a session and takes it as controlling terminal
  // Write end of the exec-status pipe. start_child fills it in on its own copy of the plan.
  int report_fd = -1;
  int max_fd = 0;  // bound for the close-on-exec loop when close_range is missing
  sigset_t empty_mask{};
};

// errno is captured before the write can change it. The child leaves through _exit, so the atexit
// handlers and unflushed stdio buffers it copied from the parent are not run or written a second
// time.
[[noreturn]] void fail_in_child(const ChildPlan& plan, ChildStep step) noexcept {
  const ChildFailure failure{step, errno};
  if (::write(plan.report_fd, &failure, sizeof failure) < 0) {
    // Nothing more can be done; the parent sees a short report.
  }
  ::_exit(127);
}

// Between fork and execve this may make async-signal-safe calls only, because another thread of
// the parent may have held a lock, such as the allocator's, at the moment of fork. So no
// allocation, no exceptions and no iostreams here.
[[noreturn]] void run_child(const ChildPlan& plan) noexcept {
  // Handlers were the parent's, and ignored signals would stay ignored across
  // execve: start from the defaults, as a shell would.
  struct sigaction default_action {};
  default_action.sa_handler = SIG_DFL;
  sigemptyset(&default_action.sa_mask);
  // Results are ignored on purpose: the C library may refuse signal numbers it reserves for
  // itself. Signals are still blocked during this loop, so none can reach an inherited handler.
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig != SIGKILL && sig != SIGSTOP) ::sigaction(sig, &default_action, nullptr);
  }

  // Both branches make the child the leader of a group whose id equals its pid, which kill_group
  // relies on. For a terminal it has to be setsid, because only a session leader can take a
  // controlling terminal.
  if (plan.terminal >= 0) {
    if (::setsid() < 0) fail_in_child(plan, ChildStep::Session);
    if (::ioctl(plan.terminal, TIOCSCTTY, 0) < 0)
      fail_in_child(plan, ChildStep::ControllingTerminal);
  } else if (::setpgid(0, 0) < 0) {
    fail_in_child(plan, ChildStep::Session);
  }

  for (int target = 0; target < 3; ++target) {
    // One source may serve several targets, as the pty slave does when more than one stream is set
    // to Pty. The copy made by dup2 does not inherit close-on-exec, so it survives execve.
    const int source = plan.stdio[static_cast<std::size_t>(target)];
    if (source < 0) {
      ::close(target);
    } else {
      int rc;
      do {
        rc = ::dup2(source, target);
      } while (rc < 0 && errno == EINTR);
      if (rc < 0) fail_in_child(plan, ChildStep::StandardDescriptors);
    }
  }

  // Happens before execve, so a relative program path would be looked up in the new directory.
  // run_process makes such a path absolute beforehand.
  if (plan.working_directory != nullptr && ::chdir(plan.working_directory) != 0) {
    fail_in_child(plan, ChildStep::WorkingDirectory);
  }

  // Nothing but 0..2 may survive execve. The report pipe is already
  // close-on-exec and must stay open until then, so mark rather than close.
  bool marked = false;
#ifdef SYS_close_range
  // Marks descriptors from 3 to the highest possible number in one call. If the kernel lacks the
  // call or the flag, the result is non-zero and the loop below does the work.
  marked = ::syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC) == 0;
#endif
  if (!marked) {
    // On numbers that are not open fcntl just fails with EBADF, which does no harm.
    for (int fd = 3; fd < plan.max_fd; ++fd) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  }

  ::sigprocmask(SIG_SETMASK, &plan.empty_mask, nullptr);
  ::execve(plan.path, plan.argv, plan.envp);
  // Reached only when execve failed, since a successful call does not return.
  fail_in_child(plan, ChildStep::Exec);
}

// Blocks SIGPIPE in the calling thread while writing to the child's stdin, and
// swallows a SIGPIPE that the write raised, so a child that stops reading
// cannot kill the test process.
class SigpipeGuard {
 public:
  // The destructor has to tell a SIGPIPE raised by the write from one that was pending already, so
  // the pending set is read before anything is written. An older signal is left for its rightful
  // receiver.
  SigpipeGuard() noexcept {
    sigemptyset(&sigpipe_);
    sigaddset(&sigpipe_, SIGPIPE);
    sigset_t pending;
    sigemptyset(&pending);
    ::sigpending(&pending);
    was_pending_ = sigismember(&pending, SIGPIPE) == 1;
    ::pthread_sigmask(SIG_BLOCK, &sigpipe_, &previous_);
  }
  SigpipeGuard(const SigpipeGuard&) = delete;
  SigpipeGuard& operator=(const SigpipeGuard&) = delete;
  ~SigpipeGuard() {
    if (!was_pending_) {
      sigset_t pending;
      sigemptyset(&pending);
      ::sigpending(&pending);
      // While blocked, the SIGPIPE of a failed write stays pending for this thread. sigtimedwait
      // with a zero timeout takes it without waiting. This must come before the old mask is
      // restored, or the signal would be delivered at that moment.
      if (sigismember(&pending, SIGPIPE) == 1) {
        const timespec no_wait{};
        while (::sigtimedwait(&sigpipe_, nullptr, &no_wait) < 0 && errno == EINTR) {
        }
      }
    }
    ::pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
  }

 private:
  sigset_t sigpipe_{};
  sigset_t previous_{};
  bool was_pending_ = false;
};

std::string quoted(const std::string& s) { return "'" + s + "'"; }

// Turns the reported step into the text of the exception. The return after the switch covers a
// value that matches no enumerator.
std::string step_message(ChildStep step, const ProcessOptions& options) {
  const std::string program = quoted(options.path);
  switch (step) {
    case ChildStep::Session:
      return "cannot give " + program + " its own process group";
    case ChildStep::ControllingTerminal:
      return "cannot make the pseudo-terminal the controlling terminal of " + program;
    case ChildStep::StandardDescriptors:
      return "cannot set up stdin/stdout/stderr for " + program;
    case ChildStep::WorkingDirectory:
      return "cannot change to working directory " +
             quoted(options.working_directory.value_or("")) + " for " + program;
    case ChildStep::Exec:
      return "cannot execute " + program;
  }
  return "cannot start " + program;
}

// Reads the child's output into a string, keeping at most `limit` bytes.
struct Reader {
  int fd = -1;
  std::string* sink = nullptr;  // nullptr: discard
  // Cleared at end of stream or on error; supervise then stops polling the descriptor. The loop
  // cannot end normally while a reader is open.
  bool open = false;
};

// Feeds stdin_data to the child.
struct Writer {
  int fd = -1;
  // A view into ProcessOptions::stdin_data that shrinks from the front as bytes are written. The
  // options must outlive the writer.
  std::string_view pending;
  bool active = false;
  Fd* owned = nullptr;  // closed when done (pipe: end-of-file for the child); nullptr for the pty
};

// For a pipe, closing the write end is what gives the child end-of-file. The pty master has no
// owner set here because the reader still needs it.
void finish(Writer& writer) {
  writer.active = false;
  if (writer.owned != nullptr) writer.owned->reset();
}

// Writes until the data is used up or the descriptor would block. On EAGAIN the writer stays
// active and the next POLLOUT resumes it. Example: of 100000 bytes, a pipe with room for 65536
// takes that many, and 34464 stay pending.
void pump_writer(Writer& writer) {
  const SigpipeGuard guard;
  while (!writer.pending.empty()) {
    const ssize_t n = ::write(writer.fd, writer.pending.data(), writer.pending.size());
    if (n > 0) {
      writer.pending.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    // EPIPE (pipe) or EIO (terminal): the child stopped reading.
    break;
  }
  finish(writer);
}

void pump_reader(Reader& reader, std::vector<char>& buffer, std::size_t limit, bool& truncated) {
  // The bound keeps a child that writes without pause from holding the loop here: with the 64 KiB
  // buffer of supervise, one call reads at most 1 MiB before the deadline and the other streams
  // get their turn.
  for (int round = 0; round < 16; ++round) {
    const ssize_t n = ::read(reader.fd, buffer.data(), buffer.size());
    if (n > 0) {
      const auto got = static_cast<std::size_t>(n);
      if (reader.sink != nullptr) {
        // Example: with a limit of 10 and 8 bytes stored, a read of 5 leaves room for 2; those are
        // kept and truncated is set. Reading goes on past the limit so that the child does not
        // block on a full pipe. Output of exactly the limit does not count as truncated.
        const std::size_t room = limit > reader.sink->size() ? limit - reader.sink->size() : 0;
        reader.sink->append(buffer.data(), std::min(got, room));
        if (got > room) truncated = true;
      }
      // A short read suggests the stream is drained for now, which saves a read that would mostly
      // return EAGAIN. If more arrives, poll reports it again.
      if (got < buffer.size()) return;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    // 0: end of a pipe. EIO: the pty master once no process holds the slave.
    reader.open = false;
    return;
  }
}

int poll_timeout(Clock::time_point now, Clock::time_point until) {
  if (until <= now) return 0;
  // Rounds up: with 0.4 ms left, rounding down would give 0 and the loop would spin until the
  // deadline. The cap at INT_MAX, about 24 days, is harmless because the loop computes a new
  // timeout on each pass.
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(until - now).count();
  return static_cast<int>(std::min<decltype(ms)>(ms, INT_MAX));
}

// Returns nullptr for signals outside this list; describe then prints the number alone.
const char* signal_name(int sig) {
  switch (sig) {
    case SIGHUP:
      return "SIGHUP";
    case SIGINT:
      return "SIGINT";
    case SIGQUIT:
      return "SIGQUIT";
    case SIGILL:
      return "SIGILL";
    case SIGTRAP:
      return "SIGTRAP";
    case SIGABRT:
      return "SIGABRT";
    case SIGBUS:
      return "SIGBUS";
    case SIGFPE:
      return "SIGFPE";
    case SIGKILL:
      return "SIGKILL";
    case SIGUSR1:
      return "SIGUSR1";
    case SIGSEGV:
      return "SIGSEGV";
    case SIGUSR2:
      return "SIGUSR2";
    case SIGPIPE:
      return "SIGPIPE";
    case SIGALRM:
      return "SIGALRM";
    case SIGTERM:
      return "SIGTERM";
    default:
      return nullptr;
  }
}

void append_escaped(std::string& out, std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  for (const char c : bytes) {
    // Plain char may be signed, so the byte is made unsigned before it is compared and shifted.
    // Otherwise bytes from 0x80 up would be negative and give a bad index into kHex.
    const auto byte = static_cast<unsigned char>(c);
    switch (c) {
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '"':
        out += "\\\"";
        break;
      default:
        if (byte >= 0x20 && byte < 0x7f) {
          out += c;
        } else {
          // Example: byte 0x1b has the high half 1 and the low half b, so it becomes \x1b. UTF-8
          // text is shown byte by byte in this form.
          out += "\\x";
          out += kHex[byte >> 4];
          out += kHex[byte & 0xf];
        }
    }
  }
}

std::string show_stream(const char* name, const std::string& bytes) {
  constexpr std::size_t kShown = 2048;
  std::string out = std::string(name) + " (" + std::to_string(bytes.size()) + " bytes): \"";
  const std::string_view view(bytes);
  // Example: 3000 bytes are shown as the first 1024, a note that 952 are omitted, and the last
  // 1024. The cut is made on raw bytes before escaping, so an escape sequence is not split.
  if (view.size() <= kShown) {
    append_escaped(out, view);
  } else {
    append_escaped(out, view.substr(0, kShown / 2));
    out += "\" ... " + std::to_string(view.size() - kShown) + " bytes omitted ... \"";
    append_escaped(out, view.substr(view.size() - kShown / 2));
  }
  out += '"';
  return out;
}

// The parent's ends of the child's standard streams, and the child's ends
// until fork.
struct Streams {
  std::optional<PseudoTerminal> pty;
  // Owns the descriptors whose numbers are in ChildPlan::stdio, apart from the pty slave. The
  // parent has to drop them after fork: a write end left open here would keep the captured pipe
  // from ever reaching end-of-file.
  std::vector<Fd> child_ends;
  // Each of these three stays empty unless its stream is in Pipe mode; supervise uses valid() to
  // decide what to serve.
  Fd stdin_write;
  Fd out_read;
  Fd err_read;
};

// The plan gets the plain number and streams keeps the owner. The number is read before the move
// or from the stored element, and growth of the vector does not change it.
void set_up_input(const ProcessOptions& options, ChildPlan& plan, Streams& streams) {
  switch (options.stdin_mode) {
    case StreamMode::Pipe: {
      PipeEnds p = make_pipe();
      plan.stdio[0] = p.read.get();
      streams.child_ends.push_back(std::move(p.read));
      streams.stdin_write = std::move(p.write);
      set_nonblocking(streams.stdin_write.get());
      break;
    }
    case StreamMode::Closed:
      plan.stdio[0] = -1;
      break;
    case StreamMode::DevFull:
      streams.child_ends.push_back(open_device("/dev/full", O_RDONLY));
      plan.stdio[0] = streams.child_ends.back().get();
      break;
    case StreamMode::DevNull:
      streams.child_ends.push_back(open_device("/dev/null", O_RDONLY));
      plan.stdio[0] = streams.child_ends.back().get();
      break;
    case StreamMode::Pty:
      plan.stdio[0] = streams.pty->slave.get();
      break;
    case StreamMode::BrokenPipe:
      break;  // rejected by validate()
  }
}

// target is the descriptor number in the child, 1 or 2. capture is filled for Pipe and left empty
// otherwise, since nothing else has a separate stream to read.
void set_up_output(StreamMode mode, std::size_t target, ChildPlan& plan, Streams& streams,
                   Fd& capture) {
  switch (mode) {
    case StreamMode::Pipe: {
      PipeEnds p = make_pipe();
      plan.stdio[target] = p.write.get();
      streams.child_ends.push_back(std::move(p.write));
      capture = std::move(p.read);
      set_nonblocking(capture.get());
      break;
    }
    case StreamMode::BrokenPipe: {
      PipeEnds p = make_pipe();  // its read end closes at the end of this scope
      plan.stdio[target] = p.write.get();
      streams.child_ends.push_back(std::move(p.write));
      break;
    }
    case StreamMode::Closed:
      plan.stdio[target] = -1;
      break;
    case StreamMode::DevFull:
      streams.child_ends.push_back(open_device("/dev/full", O_WRONLY));
      plan.stdio[target] = streams.child_ends.back().get();
      break;
    case StreamMode::DevNull:
      streams.child_ends.push_back(open_device("/dev/null", O_WRONLY));
      plan.stdio[target] = streams.child_ends.back().get();
      break;
    case StreamMode::Pty:
      plan.stdio[target] = streams.pty->slave.get();
      break;
  }
}

Streams set_up_streams(const ProcessOptions& options, ChildPlan& plan) {
  Streams streams;
  // The terminal is opened once, before the per-stream set-up, because those functions dereference
  // streams.pty without checking it. All Pty streams then share this slave.
  if (options.stdin_mode == StreamMode::Pty || options.stdout_mode == StreamMode::Pty ||
      options.stderr_mode == StreamMode::Pty) {
    streams.pty = open_pseudo_terminal();
    plan.terminal = streams.pty->slave.get();
  }
  set_up_input(options, plan, streams);
  set_up_output(options.stdout_mode, 1, plan, streams, streams.out_read);
  set_up_output(options.stderr_mode, 2, plan, streams, streams.err_read);
  return streams;
}

// A started child that has not been reaped yet. If the runner bails out (an
// exception), the destructor kills the child's process group and reaps it, so
// no child outlives a failed run.
class RunningChild {
 public:
  explicit RunningChild(pid_t pid) noexcept : pid_(pid) {}
  RunningChild(RunningChild&& other) noexcept
      : pid_(other.pid_), reaped_(std::exchange(other.reaped_, true)), status_(other.status_) {}
  RunningChild& operator=(RunningChild&&) = delete;
  RunningChild(const RunningChild&) = delete;
  RunningChild& operator=(const RunningChild&) = delete;
  ~RunningChild() {
    if (reaped_) return;
    // The kill comes first so that the blocking wait below is sure to end.
    kill_group();
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }

  pid_t pid() const noexcept { return pid_; }
  bool reaped() const noexcept { return reaped_; }
  int status() const noexcept { return status_; }

  // Returns whether the child has been reaped (by now or earlier).
  bool reap(bool block) {
    // After a successful wait the kernel may give the pid to another process, so waitpid must not
    // be called for it again. The saved status is used instead.
    if (reaped_) return true;
    pid_t rc;
    do {
      rc = ::waitpid(pid_, &status_, block ? 0 : WNOHANG);
    } while (rc < 0 && errno == EINTR);
    if (rc < 0) {
      const int error = errno;
      reaped_ = true;  // nothing left to reap
      throw_errno(error, error == ECHILD ? "waitpid failed (is SIGCHLD ignored in this process?)"
                                         : "waitpid failed");
    }
    // With WNOHANG, waitpid returns 0 while the child still runs, which leaves reaped_ false.
    reaped_ = rc == pid_;
    return reaped_;
  }

  void kill_group() const noexcept {
    ::kill(-pid_, SIGKILL);
    // Reaches the child directly in case it has not yet entered its own group. It is skipped after
    // reaping, when the pid may belong to someone else. The group signal is sent even then,
    // because background processes of the child may still hold its output open.
    if (!reaped_) ::kill(pid_, SIGKILL);
  }

 private:
  pid_t pid_;
  bool reaped_ = false;
  int status_ = 0;
};

// Forks and execs. Returns once the child runs the new program; throws when
// it could not get there.
RunningChild start_child(const ChildPlan& plan_template, Streams& streams,
                         const ProcessOptions& options) {
  // Both ends are close-on-exec, so a successful execve closes the child's copy without any code
  // of its own.
  PipeEnds report = make_pipe();
  ChildPlan plan = plan_template;
  plan.report_fd = report.write.get();

  // All signals stay blocked across fork so that none of this process's
  // handlers can run in the child before it resets them.
  sigset_t all_signals;
  sigset_t previous_mask;
  sigfillset(&all_signals);
  ::pthread_sigmask(SIG_SETMASK, &all_signals, &previous_mask);
  const pid_t pid = ::fork();
  if (pid == 0) run_child(plan);
  // Saved at once, since the calls that follow may change errno before the error is thrown.
  const int fork_error = errno;
  ::pthread_sigmask(SIG_SETMASK, &previous_mask, nullptr);
  if (pid < 0) throw_errno(fork_error, "cannot fork to start " + quoted(options.path));
  // From here on an exception kills and reaps the child through this object.
  RunningChild child(pid);

  // The parent's copies go now, so that the captured pipes and the terminal can end when the child
  // side lets go of them. The report pipe's write end has to be closed before the loop below, or
  // read would wait forever on the parent's own copy.
  streams.child_ends.clear();
  if (streams.pty) streams.pty->slave.reset();
  report.write.reset();

  // The report pipe closes at execve (close-on-exec) or carries the failure.
  std::array<char, sizeof(ChildFailure)> bytes{};
  std::size_t got = 0;
  while (got < bytes.size()) {
    const ssize_t n = ::read(report.read.get(), bytes.data() + got, bytes.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  // No bytes means the pipe was closed without a failure report. A full record names the failed
  // step and its errno; a shorter one is treated as EIO.
  if (got == 0) return child;

  // The child exits right after its report, so this wait is short. It also leaves the destructor
  // nothing to do when the throw below unwinds.
  child.reap(true);
  if (got < bytes.size())
    throw_errno(EIO, "the child for " + quoted(options.path) + " failed before execve");
  ChildFailure failure{};
  std::memcpy(&failure, bytes.data(), sizeof failure);
  throw_errno(failure.error, step_message(failure.step, options));
}

// Feeds stdin, drains stdout/stderr, and watches for the exit and the timeout.
ProcessResult supervise(RunningChild& child, Streams& streams, const ProcessOptions& options) {
  ProcessResult result;
  std::vector<Reader> readers;
  // The readers keep pointers into result, which therefore must not be moved while the loop runs.
  if (streams.out_read.valid()) readers.push_back({streams.out_read.get(), &result.out, true});
  if (streams.err_read.valid()) readers.push_back({streams.err_read.get(), &result.err, true});
  Reader* terminal_reader = nullptr;
  if (streams.pty) {
    std::string* sink = options.stdout_mode == StreamMode::Pty   ? &result.out
                        : options.stderr_mode == StreamMode::Pty ? &result.err
                                                                 : nullptr;
    readers.push_back({streams.pty->master.get(), sink, true});
    // Taken after the last push_back, because growing the vector would leave the pointer dangling.
    // The terminal is read even without a sink: this keeps a child that prints from blocking and
    // shows when the slave is no longer held.
    terminal_reader = &readers.back();
  }

  Writer writer;
  if (streams.stdin_write.valid()) {
    writer = {streams.stdin_write.get(), options.stdin_data, true, &streams.stdin_write};
  } else if (options.stdin_mode == StreamMode::Pty && !options.stdin_data.empty()) {
    writer = {streams.pty->master.get(), options.stdin_data, true, nullptr};
  }
  // With no data the pipe is closed before the loop starts, so the child sees end-of-file at once.
  if (writer.active && writer.pending.empty()) finish(writer);

  // A pidfd becomes readable when the child exits, which wakes poll immediately. If it cannot be
  // had, the Fd holds no valid descriptor and the loop checks for the exit every kReapPollMs
  // instead.
  Fd pidfd;
#ifdef SYS_pidfd_open
  pidfd = Fd(static_cast<int>(::syscall(SYS_pidfd_open, child.pid(), 0U)));  // always close-on-exec
#endif

  std::vector<char> buffer(std::size_t{64} << 10);
  // The cut to kLongestTimeout comes before the addition, which is where an overflow would occur.
  // The steady clock is not affected by changes to the system time.
  const Clock::time_point deadline = Clock::now() + std::min(options.timeout, kLongestTimeout);
  Clock::time_point abandon_at{};
  bool killed = false;

  for (;;) {
    const bool reaped = child.reap(false);
    const bool outputs_open =
        std::any_of(readers.begin(), readers.end(), [](const Reader& r) { return r.open; });
    // Both conditions are needed: output written just before the exit may still sit in a pipe, and
    // a child can close its outputs long before it exits.
    if (reaped && !outputs_open) break;

    const Clock::time_point now = Clock::now();
    // Runs once. Example: with the default timeout of 120 s the group is killed at about 120 s,
    // and draining stops at about 125 s at the latest, even if a stream is still open.
    if (!killed && now >= deadline) {
      child.kill_group();
      killed = true;
      result.timed_out = true;
      abandon_at = now + kDrainAfterKill;
      if (writer.active) finish(writer);
    }
    if (killed && now >= abandon_at) break;

    // Five slots cover the largest case: stdout pipe, stderr pipe, pty master as reader, the stdin
    // writer and the pidfd. Raise the size if a descriptor is added.
    std::array<pollfd, 5> fds{};
    // Maps a slot to its reader; the slots of the writer and the pidfd stay null.
    std::array<Reader*, 5> owners{};
    nfds_t count = 0;
    for (Reader& r : readers) {
      if (!r.open) continue;
      owners[count] = &r;
      fds[count++] = {r.fd, POLLIN, 0};
    }
    // When the writer is inactive this index may be the pidfd's slot, so the dispatch below also
    // tests writer.active.
    const nfds_t writer_index = count;
    if (writer.active) fds[count++] = {writer.fd, POLLOUT, 0};
    if (!reaped && pidfd.valid()) fds[count++] = {pidfd.get(), POLLIN, 0};

    int timeout_ms = poll_timeout(now, killed ? abandon_at : deadline);
    if (!reaped && !pidfd.valid()) timeout_ms = std::min(timeout_ms, kReapPollMs);

    if (::poll(fds.data(), count, timeout_ms) < 0) {
      // An interrupted poll starts the pass again, which recomputes the remaining time from the
      // clock.
      if (errno == EINTR) continue;
      throw_last_error("poll failed");
    }
    for (nfds_t i = 0; i < count; ++i) {
      // The pidfd needs no handling here: its wake-up leads to the reap at the top of the next
      // pass.
      if (fds[i].revents == 0) continue;
      if (owners[i] != nullptr) {
        // poll would report an invalid descriptor again at once on each pass, so it is dropped to
        // avoid a busy loop. Other events, a hang-up included, go to pump_reader, which finds the
        // end of the stream by reading.
        if ((fds[i].revents & POLLNVAL) != 0) {
          owners[i]->open = false;
        } else {
          pump_reader(*owners[i], buffer, options.output_limit, result.output_truncated);
        }
      } else if (i == writer_index && writer.active) {
        pump_writer(writer);
      }
    }
    // The pty master is both a reader and (for stdin) the writer's target.
    if (writer.active && writer.owned == nullptr && terminal_reader != nullptr &&
        !terminal_reader->open) {
      // No process holds the slave any more, so the remaining input has no reader, and an active
      // writer would keep polling a terminal that has hung up.
      finish(writer);
    }
  }

  child.reap(true);  // only still running after the kill, so this returns promptly
  // This is independent of timed_out: a child that exited by itself while a background process
  // held its output keeps its exit status, and timed_out is set as well.
  if (WIFEXITED(child.status())) {
    result.exit_status = WEXITSTATUS(child.status());
  } else if (WIFSIGNALED(child.status())) {
    result.signal = WTERMSIG(child.status());
  }
  return result;
}

}  // namespace

// The views refer to string literals, so they stay valid for the whole run. validate prints
// unknown values as numbers and does not depend on the fallback text.
std::string_view to_string(StreamMode mode) noexcept {
  switch (mode) {
    case StreamMode::Pipe:
      return "Pipe";
    case StreamMode::Closed:
      return "Closed";
    case StreamMode::BrokenPipe:
      return "BrokenPipe";
    case StreamMode::DevFull:
      return "DevFull";
    case StreamMode::DevNull:
      return "DevNull";
    case StreamMode::Pty:
      return "Pty";
  }
  return "unknown StreamMode";
}

ProcessResult run_process(const ProcessOptions& options) {
  validate(options);

  // Everything the child needs is built before fork.
  std::string path = options.path;
  // Example: called from /work with path "bin/app" and working_directory "/tmp", the child
  // executes /work/bin/app. Without a working directory the child stays where the caller is, and
  // the relative path works as it stands.
  if (path.front() != '/' && options.working_directory) {
    path = (std::filesystem::current_path() / path).string();
  }
  // The default argv[0] is the path as the caller wrote it, not the absolute form built above.
  std::vector<std::string> args = options.argv.value_or(std::vector<std::string>{options.path});
  // args and env must not be touched after their pointer lists are built, or the pointers may
  // dangle.
  std::vector<char*> argv = null_terminated(args);
  std::vector<std::string> env = build_environment(options);
  std::vector<char*> envp = null_terminated(env);

  ChildPlan plan;
  plan.path = path.c_str();
  plan.argv = argv.data();
  plan.envp = envp.data();
  plan.working_directory = options.working_directory ? options.working_directory->c_str() : nullptr;
  sigemptyset(&plan.empty_mask);
  rlimit files{};
  // Upper bound for the fallback loop in run_child, capped to fit an int. If the limit is unknown
  // or infinite, 65536 is used so that the loop stays finite.
  plan.max_fd = ::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur != RLIM_INFINITY
                    ? static_cast<int>(std::min<rlim_t>(files.rlim_cur, INT_MAX))
                    : 65536;

  Streams streams = set_up_streams(options, plan);
  // Declared after streams and so destroyed first: if supervise throws, the child is killed and
  // reaped before the parent's pipe ends close.
  RunningChild child = start_child(plan, streams, options);
  return supervise(child, streams, options);
}

// Example of a first line: "killed by signal 9 (SIGKILL), timed out (the runner killed it)". A
// result with neither status nor signal, such as a default-constructed one, reads "did not
// finish".
std::string describe(const ProcessResult& result) {
  std::string text;
  if (result.exit_status) {
    text = "exited with status " + std::to_string(*result.exit_status);
  } else if (result.signal) {
    text = "killed by signal " + std::to_string(*result.signal);
    if (const char* name = signal_name(*result.signal)) text += std::string(" (") + name + ")";
  } else {
    text = "did not finish";
  }
  if (result.timed_out) text += ", timed out (the runner killed it)";
  if (result.output_truncated) text += ", output truncated";
  text += '\n';
  text += show_stream("stdout", result.out);
  text += '\n';
  text += show_stream("stderr", result.err);
  return text;
}

std::ostream& operator<<(std::ostream& os, const ProcessResult& result) {
  return os << describe(result);
}

}  // namespace quelt::testing
