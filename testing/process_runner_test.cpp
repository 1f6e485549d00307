/*
 * Runs real programs through run_process and compares the ProcessResult it returns, or the
 * exception it throws, with exact expectations. A typical test builds ProcessOptions with
 * command() or shell(), adjusts the stream modes, limits or environment, runs the child, then
 * checks its exit status or signal and the captured bytes. Two probe programs report what a child
 * sees of itself: its argument vector and the state of its descriptors. Several tests alter state
 * that the whole process shares, such as the environment, the SIGPIPE disposition or descriptors 0
 * and 1, and put it back before they end, so the tests rely on running one after another.
 */
#include "testing/process_runner.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "testing/temp_dir.hpp"

namespace quelt::testing {
namespace {

using namespace std::string_literals;
using std::chrono::milliseconds;

const std::string kArgcProbe = QUELT_ARGC_PROBE;
const std::string kFdProbe = QUELT_FD_PROBE;

// Puts the path in front as argv[0], so callers list just the real arguments: command("/bin/echo",
// {"hi"}) gives argv {"/bin/echo", "hi"}. The insert copies path and therefore has to come before
// path is moved from.
ProcessOptions command(std::string path, std::vector<std::string> args = {}) {
  ProcessOptions options;
  args.insert(args.begin(), path);
  options.path = std::move(path);
  options.argv = std::move(args);
  return options;
}

// The script is a single argument to sh -c, so quoting inside it is the shell's business alone.
ProcessOptions shell(std::string script) { return command("/bin/sh", {"-c", std::move(script)}); }

// The same seed gives the same bytes, so a failing run can be repeated. The distribution draws int
// because the standard does not allow char there; 0 to 255 covers NUL, control characters and
// bytes that are not valid UTF-8.
std::string random_bytes(std::size_t size, unsigned seed) {
  std::mt19937 generator(seed);
  std::uniform_int_distribution<int> byte(0, 255);
  std::string data(size, '\0');
  for (char& c : data) c = static_cast<char>(byte(generator));
  return data;
}

// Builds what `seq 1 last` prints: 3 gives "1\n2\n3\n", and anything below 1 gives an empty
// string.
std::string seq_output(int last) {
  std::string text;
  for (int i = 1; i <= last; ++i) text += std::to_string(i) + "\n";
  return text;
}

// Newlines are dropped and a final one adds no empty entry: "a\n\nb\n" gives "a", "", "b".
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

TEST(ProcessRunner, CapturesStdoutAndStderrSeparatelyAndByteExact) {
  // The raw string leaves the backslashes for the shell's printf, which turns \000 and \377 into
  // the bytes 0 and 255.
  const ProcessResult r = run_process(shell(R"(printf 'a\000b\r\n\377'; printf 'e\000rr' >&2)"));
  EXPECT_TRUE(r.exited_with(0)) << r;
  // The s suffix keeps the length of the literal, six bytes here. Without it the expected text
  // would end at the first NUL and be just "a".
  EXPECT_EQ(r.out, "a\0b\r\n\xff"s);
  EXPECT_EQ(r.err, "e\0rr"s);
  EXPECT_FALSE(r.signal);
  EXPECT_FALSE(r.timed_out);
  EXPECT_FALSE(r.output_truncated);
}

// tee copies every chunk of its stdin to stdout and to stderr in turn, so
// both output pipes fill while stdin is still being fed: a runner that writes
// all of stdin first, or drains one stream at a time, deadlocks here.
TEST(ProcessRunner, StreamsSeveralMebibytesInAndOutAtOnce) {
  ProcessOptions options = command("/usr/bin/tee", {"/dev/stderr"});
  // 6 << 20 is 6291456 bytes, far more than a pipe holds by default, so neither side can finish by
  // relying on kernel buffering.
  options.stdin_data = random_bytes(std::size_t{6} << 20, 7);
  options.timeout = milliseconds(60000);
  const ProcessResult r = run_process(options);
  ASSERT_TRUE(r.exited_with(0)) << r;
  // Compared inside EXPECT_TRUE so that a mismatch prints the size and not megabytes of random
  // bytes, as EXPECT_EQ would.
  EXPECT_TRUE(r.out == options.stdin_data) << "stdout differs, " << r.out.size() << " bytes";
  EXPECT_TRUE(r.err == options.stdin_data) << "stderr differs, " << r.err.size() << " bytes";
}

TEST(ProcessRunner, ReportsExitStatusOrTerminatingSignal) {
  // Each case sets one of the two optionals. Both are compared, so a run that reports a status and
  // a signal together fails as well.
  struct Case {
    const char* script;
    std::optional<int> status;
    std::optional<int> signal;
  };
  // $$ is the shell's own process id, so the kill scripts end the direct child itself and not some
  // descendant of it.
  const Case cases[] = {
      {"exit 0", 0, std::nullopt},
      {"exit 3", 3, std::nullopt},
      {"exit 255", 255, std::nullopt},
      {"kill -ABRT $$", std::nullopt, SIGABRT},
      {"kill -TERM $$", std::nullopt, SIGTERM},
      {"kill -KILL $$", std::nullopt, SIGKILL},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    const ProcessResult r = run_process(shell(c.script));
    EXPECT_EQ(r.exit_status, c.status) << r;
    EXPECT_EQ(r.signal, c.signal) << r;
    EXPECT_FALSE(r.timed_out);
  }
}

TEST(ProcessRunner, ForwardsArgvExactly) {
  // Mirrors the probe's output format: a count line, then each argument followed by a NUL.
  // {"only-argv0"} becomes "argc=1\nonly-argv0\0". The terminator is added as a char because
  // appending the literal "\0" would add nothing.
  const auto expected = [](const std::vector<std::string>& args) {
    std::string text = "argc=" + std::to_string(args.size()) + "\n";
    for (const std::string& a : args) text += a + '\0';
    return text;
  };
  // The second list has an argv[0] unlike the path being run, plus values that a shell would
  // split, expand or drop. They arrive unchanged only if no shell stands in between.
  const std::vector<std::vector<std::string>> cases = {
      {"only-argv0"},
      {"renamed", "", "two words", "new\nline", "\xff\x01", "--", "-c", "$HOME", "*"},
  };
  for (const auto& args : cases) {
    ProcessOptions options;
    options.path = kArgcProbe;
    options.argv = args;
    const ProcessResult r = run_process(options);
    ASSERT_TRUE(r.exited_with(0)) << r;
    EXPECT_EQ(r.out, expected(args));
  }

  // With argv left unset, the child gets the path as its sole argument. This differs from argv set
  // to an empty list, tested next.
  ProcessOptions defaulted;
  defaulted.path = kArgcProbe;
  const ProcessResult r = run_process(defaulted);
  EXPECT_EQ(r.out, expected({kArgcProbe})) << r;

  // argc == 0. Linux 5.18 and later replace an empty argv with {""} inside
  // execve; older kernels pass it through. Either way, not {path}.
  ProcessOptions empty;
  empty.path = kArgcProbe;
  empty.argv = std::vector<std::string>{};
  const ProcessResult e = run_process(empty);
  ASSERT_TRUE(e.exited_with(0)) << e;
  EXPECT_TRUE(e.out == "argc=0\n" || e.out == "argc=1\n\0"s) << e;
}

TEST(ProcessRunner, AppliesEnvironmentChangesInOrder) {
  // These go into the test's own environment, so the child can see them only by inheritance: KEEP
  // must pass through, DROP must vanish and OVERRIDE must be replaced.
  ASSERT_EQ(::setenv("QUELT_RUNNER_KEEP", "kept", 1), 0);
  ASSERT_EQ(::setenv("QUELT_RUNNER_DROP", "dropped", 1), 0);
  ASSERT_EQ(::setenv("QUELT_RUNNER_OVERRIDE", "parent", 1), 0);

  ProcessOptions options = command("/usr/bin/env");
  // Order decides the outcome for repeated names: LATE is set and then removed, so it is absent,
  // while AGAIN is removed and then set, so it ends as "second". An empty value is still a
  // variable, unlike nullopt, which removes it.
  options.env = {
      {"QUELT_RUNNER_DROP", std::nullopt},  {"QUELT_RUNNER_OVERRIDE", "child"},
      {"QUELT_RUNNER_NEW", "a=b c"},        {"QUELT_RUNNER_EMPTY", ""},
      {"QUELT_RUNNER_LATE", "first"},       {"QUELT_RUNNER_LATE", std::nullopt},
      {"QUELT_RUNNER_AGAIN", std::nullopt}, {"QUELT_RUNNER_AGAIN", "second"},
  };
  // The variables are unset right after the run and before the next ASSERT, which returns from the
  // test on failure and would leave them set for later tests.
  const ProcessResult r = run_process(options);
  ::unsetenv("QUELT_RUNNER_KEEP");
  ::unsetenv("QUELT_RUNNER_DROP");
  ::unsetenv("QUELT_RUNNER_OVERRIDE");
  ASSERT_TRUE(r.exited_with(0)) << r;

  std::vector<std::string> ours;
  for (const std::string& line : lines_of(r.out)) {
    // rfind with position 0 can match only at the start of the line, which makes it a prefix test.
    // The filter is needed because the rest of the inherited environment differs between machines.
    if (line.rfind("QUELT_RUNNER_", 0) == 0) ours.push_back(line);
  }
  std::sort(ours.begin(), ours.end());
  const std::vector<std::string> want = {
      "QUELT_RUNNER_AGAIN=second", "QUELT_RUNNER_EMPTY=",         "QUELT_RUNNER_KEEP=kept",
      "QUELT_RUNNER_NEW=a=b c",    "QUELT_RUNNER_OVERRIDE=child",
  };
  EXPECT_EQ(ours, want);

  ProcessOptions clean = command("/usr/bin/env");
  clean.inherit_environment = false;
  EXPECT_EQ(run_process(clean).out, "");
  clean.env = {{"B", "2"}, {"A", "1"}, {"B", "3"}};
  // Checked unsorted on purpose: the second B replaces the value but keeps the place of the first,
  // so B=3 still comes before A=1.
  EXPECT_EQ(run_process(clean).out, "B=3\nA=1\n");
}

// `head -c 4` stops reading after four bytes. With a large stdin_data, the
// runner's further writes fail with EPIPE: that must neither kill this
// process (SIGPIPE) nor be reported as an error.
TEST(ProcessRunner, FeedsStdinAccordingToMode) {
  struct Case {
    const char* name;
    StreamMode mode;
    std::string data;
    std::string out;
  };
  // The expected output is the first four bytes head can read: "ab\0c" from the ten given, nothing
  // from /dev/null, and four NULs from /dev/full, which reads as zeros. The device cases leave
  // data empty because RejectsUnusableOptions expects data without a pipe to be refused.
  const Case cases[] = {
      {"pipe with data", StreamMode::Pipe, "ab\0c\nrest"s, "ab\0c"s},
      {"empty pipe", StreamMode::Pipe, "", ""},
      {"pipe the child stops reading", StreamMode::Pipe, std::string(std::size_t{8} << 20, 'z'),
       "zzzz"},
      {"/dev/null", StreamMode::DevNull, "", ""},
      {"/dev/full", StreamMode::DevFull, "", "\0\0\0\0"s},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ProcessOptions options = command("/usr/bin/head", {"-c", "4"});
    options.stdin_mode = c.mode;
    options.stdin_data = c.data;
    const ProcessResult r = run_process(options);
    EXPECT_TRUE(r.exited_with(0)) << r;
    EXPECT_EQ(r.out, c.out);
  }
}

TEST(ProcessRunner, SetsUpOutputDescriptorsAccordingToMode) {
  struct Case {
    StreamMode mode;
    const char* action;
    const char* verdict;
  };
  // Pairs a mode with what the child should meet on that descriptor. Closed is probed with getfd,
  // as the question there is whether the descriptor exists at all; the others are told apart by
  // the result of a write.
  const Case cases[] = {
      {StreamMode::Closed, "getfd", "EBADF"},   {StreamMode::BrokenPipe, "write", "EPIPE"},
      {StreamMode::DevFull, "write", "ENOSPC"}, {StreamMode::DevNull, "write", "ok"},
      {StreamMode::Pipe, "write", "ok"},
  };
  for (const int fd : {1, 2}) {
    for (const Case& c : cases) {
      SCOPED_TRACE("fd " + std::to_string(fd) + " " + std::string(to_string(c.mode)));
      // The probe reports on the other output stream, since the one under test may be closed,
      // broken or discarded. Testing fd 1 reports on 2, and the other way round.
      const int report_fd = fd == 1 ? 2 : 1;
      ProcessOptions options =
          command(kFdProbe, {std::to_string(report_fd), c.action, std::to_string(fd)});
      (fd == 1 ? options.stdout_mode : options.stderr_mode) = c.mode;
      const ProcessResult r = run_process(options);
      ASSERT_TRUE(r.exited_with(0)) << r;
      const std::string& report = report_fd == 1 ? r.out : r.err;
      const std::string& probed = fd == 1 ? r.out : r.err;
      EXPECT_EQ(report, std::string(c.verdict) + "\n");
      // Only a real pipe brings the probe's written byte back. For the other modes nothing may
      // show up in the captured output.
      EXPECT_EQ(probed, c.mode == StreamMode::Pipe ? "x" : "");
    }
  }

  // The loop above covers descriptors 1 and 2; stdin is checked by itself, with the report on
  // stdout.
  ProcessOptions closed_stdin = command(kFdProbe, {"1", "getfd", "0"});
  closed_stdin.stdin_mode = StreamMode::Closed;
  EXPECT_EQ(run_process(closed_stdin).out, "EBADF\n");
}

// Restores this thread's signal mask and the SIGPIPE disposition.
class SignalStateGuard {
 public:
  // Passing null as the new value makes both calls pure queries, so construction changes nothing.
  SignalStateGuard() {
    ::pthread_sigmask(SIG_SETMASK, nullptr, &mask_);
    ::sigaction(SIGPIPE, nullptr, &sigpipe_);
  }
  // A copy would restore the saved state a second time, at a moment of its own.
  SignalStateGuard(const SignalStateGuard&) = delete;
  SignalStateGuard& operator=(const SignalStateGuard&) = delete;
  ~SignalStateGuard() {
    ::sigaction(SIGPIPE, &sigpipe_, nullptr);
    ::pthread_sigmask(SIG_SETMASK, &mask_, nullptr);
  }

 private:
  sigset_t mask_{};
  struct sigaction sigpipe_ {};
};

TEST(ProcessRunner, ChildStartsWithDefaultSignalState) {
  // Declared before any change so that the state is restored even when an ASSERT below returns
  // early.
  const SignalStateGuard guard;
  struct sigaction ignore {};
  // Ignored signals and the blocked mask both survive execve, so the child would start with them
  // unless the runner resets them.
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGPIPE, &ignore, nullptr), 0);
  sigset_t blocked;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGUSR1);
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &blocked, nullptr), 0);

  const ProcessResult status = run_process(command("/bin/cat", {"/proc/self/status"}));
  ASSERT_TRUE(status.exited_with(0)) << status;
  std::vector<std::string> signal_lines;
  // Both lines hold a hexadecimal mask in which signal n is bit n-1. An ignored SIGPIPE (13)
  // passed on to the child would show as 1000 in SigIgn, so all zeros means nothing was inherited.
  for (const std::string& line : lines_of(status.out)) {
    if (line.rfind("SigBlk:", 0) == 0 || line.rfind("SigIgn:", 0) == 0)
      signal_lines.push_back(line);
  }
  EXPECT_EQ(signal_lines,
            (std::vector<std::string>{"SigBlk:\t0000000000000000", "SigIgn:\t0000000000000000"}));

  // Shows the default disposition at work: writing to a pipe without a reader kills echo. Were
  // SIGPIPE still ignored, echo would see EPIPE and exit by itself.
  ProcessOptions echo = command("/bin/echo", {"hello"});
  echo.stdout_mode = StreamMode::BrokenPipe;
  const ProcessResult r = run_process(echo);
  EXPECT_TRUE(r.killed_by(SIGPIPE)) << r;
}

TEST(ProcessRunner, PtyIsTheControllingTerminal) {
  struct Case {
    const char* name;
    StreamMode in, out;
    std::vector<std::string> args;  // fd_probe REPORT_FD tty FD
    std::string report;             // on stderr
  };
  // The report goes to stderr, which stays a pipe, so the terminal cannot alter it. A pty on
  // either stdin or stdout is expected to make the child a session leader with that terminal as
  // its controlling one; without a pty neither holds.
  const Case cases[] = {
      {"stdout on a pty",
       StreamMode::Pipe,
       StreamMode::Pty,
       {"2", "tty", "1"},
       "isatty=1 leader=1 ctty=1\n"},
      {"stdin on a pty",
       StreamMode::Pty,
       StreamMode::Pipe,
       {"2", "tty", "0"},
       "isatty=1 leader=1 ctty=1\n"},
      {"no pty",
       StreamMode::Pipe,
       StreamMode::Pipe,
       {"2", "tty", "1"},
       "isatty=0 leader=0 ctty=0\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ProcessOptions options = command(kFdProbe, c.args);
    options.stdin_mode = c.in;
    options.stdout_mode = c.out;
    const ProcessResult r = run_process(options);
    ASSERT_TRUE(r.exited_with(0)) << r;
    EXPECT_EQ(r.err, c.report);
  }
}

TEST(ProcessRunner, CapturesPtyOutputWithoutTranslation) {
  struct Case {
    const char* name;
    StreamMode in, out, err;
    std::string stdin_data;
    const char* script;
    std::string want_out, want_err;
  };
  // A terminal by default turns "\n" into "\r\n" on output and echoes its input, and either would
  // show in the expected text. When stdout and stderr share the terminal, their bytes arrive in
  // writing order in out, and err stays empty. In the last case x goes to the controlling terminal
  // through /dev/tty and must not mix with the piped y.
  const Case cases[] = {
      {"stdout and stderr share the terminal", StreamMode::Pipe, StreamMode::Pty, StreamMode::Pty,
       "", R"(printf 'one\ntwo\n'; printf 'E\r' >&2; printf tail)", "one\ntwo\nE\rtail", ""},
      {"stderr alone on the terminal", StreamMode::Pipe, StreamMode::Pipe, StreamMode::Pty, "",
       "printf out; printf err >&2", "out", "err"},
      {"input through the terminal, no echo", StreamMode::Pty, StreamMode::Pty, StreamMode::Pipe,
       "hello world\n", R"(read line; printf 'got:%s|' "$line")", "got:hello world|", ""},
      {"terminal output discarded when only stdin is on it", StreamMode::Pty, StreamMode::Pipe,
       StreamMode::Pipe, "", "printf x >/dev/tty; printf y", "y", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ProcessOptions options = shell(c.script);
    options.stdin_mode = c.in;
    options.stdout_mode = c.out;
    options.stderr_mode = c.err;
    options.stdin_data = c.stdin_data;
    options.timeout = milliseconds(20000);
    const ProcessResult r = run_process(options);
    ASSERT_TRUE(r.exited_with(0)) << r;
    EXPECT_EQ(r.out, c.want_out);
    EXPECT_EQ(r.err, c.want_err);
  }

  // Everything written before exit arrives, even when much more than the
  // terminal buffers.
  ProcessOptions big = command("/usr/bin/seq", {"1", "300000"});
  // The numbers 1 to 300000 with their newlines make 1988895 bytes.
  big.stdout_mode = StreamMode::Pty;
  const ProcessResult r = run_process(big);
  // The description is cut to 200 characters to keep a failure message short.
  ASSERT_TRUE(r.exited_with(0)) << describe(r).substr(0, 200);
  EXPECT_TRUE(r.out == seq_output(300000)) << r.out.size() << " bytes";
}

// The background sleep holds stdout open; only killing the whole process
// group ends the run before the runner gives up draining (5 s).
TEST(ProcessRunner, TimeoutKillsTheProcessGroup) {
  // The shell waits for the second sleep, while the first holds the same stdout. Killing the shell
  // alone would leave that pipe open.
  ProcessOptions options = shell("sleep 30 & sleep 30");
  options.timeout = milliseconds(300);
  const auto start = std::chrono::steady_clock::now();
  const ProcessResult r = run_process(options);
  const auto elapsed = std::chrono::steady_clock::now() - start;
  EXPECT_TRUE(r.timed_out) << r;
  EXPECT_TRUE(r.killed_by(SIGKILL)) << r;
  // The bound lies above the 300 ms timeout and below the 5 s drain limit, so passing means the
  // streams closed because the sleeps died.
  EXPECT_LT(elapsed, milliseconds(4000));
}

TEST(ProcessRunner, KeepsAtMostOutputLimitBytes) {
  ProcessOptions options = command("/usr/bin/head", {"-c", "100000", "/dev/zero"});
  // The child writes 100000 bytes and must still exit with 0. The runner therefore has to go on
  // reading and discarding past the limit; if it stopped, head could block on a full pipe or fail
  // on a closed one.
  options.output_limit = 1000;
  const ProcessResult r = run_process(options);
  EXPECT_TRUE(r.exited_with(0)) << r;
  EXPECT_EQ(r.out, std::string(1000, '\0'));
  EXPECT_TRUE(r.output_truncated);
}

TEST(ProcessRunner, AcceptsExtremeLimits) {
  ProcessOptions options = command("/bin/echo", {"hi"});
  // Adding this to the current time in nanoseconds would overflow, and a wrapped deadline would
  // lie in the past and show up as timed_out.
  options.timeout = milliseconds::max();
  // A limit of zero keeps nothing, yet "hi\n" was written, so the result must count as truncated.
  options.output_limit = 0;
  const ProcessResult r = run_process(options);
  EXPECT_TRUE(r.exited_with(0)) << r;
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(r.output_truncated);
}

// With 0 and 1 closed in this process, new pipes land on those numbers; the
// child must still get them as its stdin/stdout.
TEST(ProcessRunner, WorksWhenTheCallerHasNoStdinOrStdout) {
  // F_DUPFD_CLOEXEC with 10 picks the lowest free number from 10 up, which keeps the saved copies
  // clear of 0 and 1, and close-on-exec keeps them out of the child.
  const int saved_in = ::fcntl(0, F_DUPFD_CLOEXEC, 10);
  const int saved_out = ::fcntl(1, F_DUPFD_CLOEXEC, 10);
  ASSERT_GE(saved_in, 0);
  // Both copies are verified before anything is closed, because a failed duplicate would leave no
  // way to restore the originals.
  ASSERT_GE(saved_out, 0);
  ::close(0);
  ::close(1);
  ProcessOptions options = command("/bin/cat");
  options.stdin_data = "through\n";
  ProcessResult r;
  std::string error;
  // The exception is held as text so that 0 and 1 are put back first. Until then a failure could
  // not be printed, as gtest writes to stdout.
  try {
    r = run_process(options);
  } catch (const std::exception& e) {
    error = e.what();
  }
  ::dup2(saved_in, 0);
  ::dup2(saved_out, 1);
  ::close(saved_in);
  ::close(saved_out);
  ASSERT_EQ(error, "");
  EXPECT_TRUE(r.exited_with(0)) << r;
  EXPECT_EQ(r.out, "through\n");
}

TEST(ProcessRunner, RunsInWorkingDirectoryAndResolvesRelativePathFromCaller) {
  const TempDir dir;
  // -P prints the path with symbolic links resolved. It matches because TempDir stores its path in
  // canonical form, even where the temporary directory is itself a link.
  ProcessOptions options = command("/bin/pwd", {"-P"});
  options.working_directory = dir.path().string();
  EXPECT_EQ(run_process(options).out, dir.path().string() + "\n");

  // The path is relative to the directory of this process, not to working_directory. From /a/b it
  // would be ../../bin/pwd if /bin is no link, and looked up from the temporary directory it could
  // name something else.
  options.path = std::filesystem::relative("/bin/pwd").string();
  // Guards the test itself: an absolute path here would pass without exercising the lookup.
  ASSERT_NE(options.path.front(), '/');
  const ProcessResult r = run_process(options);
  EXPECT_TRUE(r.exited_with(0)) << r;
  EXPECT_EQ(r.out, dir.path().string() + "\n");
}

TEST(ProcessRunner, ChildInheritsNoOtherDescriptors) {
  const int leaked = ::open("/dev/null", O_RDONLY);  // deliberately not close-on-exec
  ASSERT_GE(leaked, 0);
  const ProcessResult r = run_process(command(kFdProbe, {"1", "fds"}));
  ::close(leaked);
  EXPECT_TRUE(r.exited_with(0)) << r;
  EXPECT_EQ(r.out, "0 1 2\n");
}

TEST(ProcessRunner, ThrowsWhenTheChildCannotStart) {
  const TempDir dir;
  const std::string not_executable = (dir.path() / "data.txt").string();
  // The temporary stream is destroyed at the end of the statement, which flushes and closes the
  // file before it is used.
  std::ofstream(not_executable) << "#!/bin/sh\n";
  // Without any execute bit execve is refused with EACCES even for root, so the result does not
  // depend on who runs the test.
  ASSERT_EQ(::chmod(not_executable.c_str(), 0644), 0);

  struct Case {
    std::string path;
    std::optional<std::string> working_directory;
    std::errc error;
    std::string mentioned;
  };
  // Executing a directory also gives EACCES. The last case pairs a program that exists with a
  // missing directory, so the error must come from the directory and the message must name it, not
  // the program.
  const Case cases[] = {
      {"/nonexistent/quelt-runner-missing", std::nullopt, std::errc::no_such_file_or_directory,
       "/nonexistent/quelt-runner-missing"},
      {not_executable, std::nullopt, std::errc::permission_denied, not_executable},
      {dir.path().string(), std::nullopt, std::errc::permission_denied, dir.path().string()},
      {"/bin/true", "/nonexistent/quelt-runner-dir", std::errc::no_such_file_or_directory,
       "/nonexistent/quelt-runner-dir"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    ProcessOptions options;
    options.path = c.path;
    options.working_directory = c.working_directory;
    try {
      run_process(options);
      ADD_FAILURE() << "no exception";
    } catch (const std::system_error& e) {
      // Comparing two error_code values checks the category too: make_error_code uses the generic
      // one, so the same number in the system category would not match.
      EXPECT_EQ(e.code(), std::make_error_code(c.error)) << e.what();
      EXPECT_NE(std::string(e.what()).find(c.mentioned), std::string::npos) << e.what();
    }
  }
}

TEST(ProcessRunner, RejectsUnusableOptions) {
  struct Case {
    const char* name;
    // A plain function pointer is enough because the lambdas capture nothing.
    void (*change)(ProcessOptions&);
  };
  // Each change spoils one aspect of options that would otherwise run /bin/true. The NUL cases
  // matter because C strings end there: "/bin/true\0x" handed on unchecked would quietly run
  // /bin/true.
  const Case cases[] = {
      {"empty path", [](ProcessOptions& o) { o.path.clear(); }},
      {"NUL in path", [](ProcessOptions& o) { o.path = "/bin/true\0x"s; }},
      {"NUL in argv", [](ProcessOptions& o) { o.argv = std::vector<std::string>{"a\0b"s}; }},
      {"empty variable name",
       [](ProcessOptions& o) {
         o.env = {{"", "x"}};
       }},
      {"'=' in variable name",
       [](ProcessOptions& o) {
         o.env = {{"A=B", "x"}};
       }},
      {"NUL in variable value",
       [](ProcessOptions& o) {
         o.env = {{"A", "x\0y"s}};
       }},
      {"empty working directory", [](ProcessOptions& o) { o.working_directory = ""; }},
      {"broken pipe stdin", [](ProcessOptions& o) { o.stdin_mode = StreamMode::BrokenPipe; }},
      {"stdin data without a pipe",
       [](ProcessOptions& o) {
         // The mode and the data are set together, as it is their combination that is refused.
         o.stdin_mode = StreamMode::DevNull;
         o.stdin_data = "x";
       }},
      {"zero timeout", [](ProcessOptions& o) { o.timeout = milliseconds(0); }},
      {"negative timeout", [](ProcessOptions& o) { o.timeout = milliseconds(-5); }},
      {"unknown stream mode",
       [](ProcessOptions& o) { o.stderr_mode = static_cast<StreamMode>(42); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ProcessOptions options = command("/bin/true");
    c.change(options);
    EXPECT_THROW(run_process(options), std::invalid_argument);
  }
}

TEST(ProcessRunner, RunsConcurrentlyFromSeveralThreads) {
  constexpr int kThreads = 4;
  constexpr int kRunsPerThread = 5;
  std::vector<std::thread> threads;
  // Sized before the threads start and never resized, so each thread can count in its own element
  // without a lock.
  std::vector<int> mismatches(kThreads, 0);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &mismatches] {
      for (int i = 0; i < kRunsPerThread; ++i) {
        ProcessOptions options = command("/bin/cat");
        // The seeds differ in all 20 runs (0 to 4, 100 to 104, and so on up to 304), so bytes that
        // strayed from one run into another would show as a mismatch.
        options.stdin_data = random_bytes(200000, static_cast<unsigned>(t * 100 + i));
        // Runs 0, 2 and 4 use a pipe, 1 and 3 a pty. Random bytes include control characters, so
        // the pty runs also need a terminal that translates nothing.
        options.stdout_mode = i % 2 == 0 ? StreamMode::Pipe : StreamMode::Pty;
        options.stdin_mode = StreamMode::Pipe;
        options.timeout = milliseconds(30000);
        const ProcessResult r = run_process(options);
        if (!r.exited_with(0) || r.out != options.stdin_data)
          ++mismatches[static_cast<std::size_t>(t)];
      }
    });
  }
  // The counts may be read only after the joins, which also keep the vector alive for as long as a
  // thread uses it.
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(mismatches, std::vector<int>(kThreads, 0));
}

TEST(ProcessRunner, DescribesResultsReadably) {
  ProcessResult aborted;
  aborted.signal = SIGABRT;
  // Seven bytes: a, NUL, b, newline, quote, q, quote. The description must give that raw count
  // although the escaped form is longer.
  aborted.out = "a\0b\n\"q\""s;
  const std::string a = describe(aborted);
  EXPECT_NE(a.find("killed by signal 6 (SIGABRT)"), std::string::npos) << a;
  EXPECT_NE(a.find(R"(stdout (7 bytes): "a\x00b\n\"q\"")"), std::string::npos) << a;
  EXPECT_NE(a.find(R"(stderr (0 bytes): "")"), std::string::npos) << a;

  ProcessResult slow;
  slow.exit_status = 2;
  slow.timed_out = true;
  // 5003 bytes with a marker at the very end. The shortened text must keep that tail, right up to
  // the closing quote, say that bytes were left out, and stay under 2500 characters in all.
  slow.err = std::string(5000, 'e') + "END";
  const std::string s = describe(slow);
  EXPECT_NE(s.find("exited with status 2, timed out"), std::string::npos) << s;
  EXPECT_NE(s.find("END\""), std::string::npos) << s;
  EXPECT_NE(s.find("bytes omitted"), std::string::npos) << s;
  EXPECT_LT(s.size(), 2500u);
}

}  // namespace
}  // namespace quelt::testing
