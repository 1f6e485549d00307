// End-to-end runs of fixture executables under conditions their parents
// create: standard output left non-blocking with a slow reader, and stop
// signals (SIGTERM, SIGINT, SIGHUP) sent while tests are running. The
// children are started here directly, since the conditions need control of
// the descriptors' modes and of the moment a signal is sent.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "testing/golden.hpp"
#include "testing/process_runner.hpp"
#include "testing/spawn_failure.hpp"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
using Environment = std::vector<std::pair<std::string, std::string>>;

// The calling process's environment without the variables the front end
// reads, plus `extra`.
std::vector<std::string> child_environment(const Environment& extra) {
  std::vector<std::string> entries;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    if (std::strncmp(*entry, "QUELT_", 6) != 0) {
      entries.emplace_back(*entry);
    }
  }
  for (const auto& [name, value] : extra) {
    entries.push_back(name + "=" + value);
  }
  entries.emplace_back("ASAN_OPTIONS=detect_leaks=0");
  return entries;
}

std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> out;
  for (std::string& text : texts) {
    out.push_back(text.data());
  }
  out.push_back(nullptr);
  return out;
}

struct Ended {
  std::string out;
  std::string err;
  int wait_status = 0;
  bool timed_out = false;
};

// Starts `argv` with stdout on `out_fd` and stderr on `err_fd` (write ends
// this process then closes), the stop signals at their default disposition.
pid_t spawn(std::vector<std::string> argv, const Environment& env, int out_fd, int err_fd) {
  std::vector<std::string> environment = child_environment(env);
  std::vector<char*> argv_pointers = pointers(argv);
  std::vector<char*> env_pointers = pointers(environment);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out_fd, STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err_fd, STDERR_FILENO);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t defaults;
  sigemptyset(&defaults);
  for (const int signal : {SIGTERM, SIGINT, SIGHUP, SIGPIPE}) {
    sigaddset(&defaults, signal);
  }
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  pid_t pid = -1;
  const int error = posix_spawn(&pid, argv_pointers[0], &actions, &attributes, argv_pointers.data(),
                                env_pointers.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  EXPECT_EQ(error, 0) << std::strerror(error);
  return pid;
}

// Reads the child's two pipes to their end, calling `on_err` with the
// standard error read so far after each read of it, and reaps the child.
// After two minutes the child is killed and the result marked timed out.
Ended finish(pid_t pid, int out_read, int err_read,
             const std::function<void(const std::string&)>& on_err) {
  Ended ended;
  const Clock::time_point deadline = Clock::now() + std::chrono::minutes(2);
  std::vector<pollfd> fds{{out_read, POLLIN, 0}, {err_read, POLLIN, 0}};
  while (fds[0].fd >= 0 || fds[1].fd >= 0) {
    if (Clock::now() > deadline && !ended.timed_out) {
      ended.timed_out = true;
      ::kill(pid, SIGKILL);
    }
    if (::poll(fds.data(), fds.size(), 100) < 0) {
      continue;
    }
    for (std::size_t i = 0; i < fds.size(); ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) {
        continue;
      }
      char buffer[65536];
      const ssize_t got = ::read(fds[i].fd, buffer, sizeof buffer);
      if (got <= 0) {
        ::close(fds[i].fd);
        fds[i].fd = -1;
        continue;
      }
      (i == 0 ? ended.out : ended.err).append(buffer, static_cast<std::size_t>(got));
      if (i == 1 && on_err) {
        on_err(ended.err);
      }
    }
  }
  ::waitpid(pid, &ended.wait_status, 0);
  return ended;
}

std::string describe(const Ended& ended) {
  std::string text = "wait status " + std::to_string(ended.wait_status);
  if (WIFSIGNALED(ended.wait_status)) {
    text += " (signal " + std::to_string(WTERMSIG(ended.wait_status)) + ")";
  }
  if (ended.timed_out) {
    text += ", timed out";
  }
  return text + "\nstdout: " + ended.out.substr(0, 4000) + "\nstderr: " + ended.err;
}

std::size_t occurrences(const std::string& text, const std::string& piece) {
  std::size_t count = 0;
  for (std::size_t at = text.find(piece); at != std::string::npos;
       at = text.find(piece, at + piece.size())) {
    ++count;
  }
  return count;
}

// --- A non-blocking standard output -------------------------------------

TEST(Delivery, SlowReaderOfANonBlockingPipeGetsTheWholeReport) {
  const std::vector<std::string> args = {
      QUELT_FIXTURE_TEN_THOUSAND, "-Z", "unstable-options", "--format", "json", "--show-output"};
  const Environment env = {{"QUELT_ALLOW_UNSTABLE", "1"}, {"QUELT_TEST_THREADS", "1"}};

  quelt::testing::ProcessOptions options;
  options.path = args[0];
  options.argv = args;
  for (const auto& [name, value] : env) {
    options.env.emplace_back(name, value);
  }
  const quelt::testing::ProcessResult normal = quelt::testing::run_process(options);
  ASSERT_TRUE(normal.exited_with(0)) << normal;
  ASSERT_EQ(normal.err, "");

  // Standard output and standard error share one pipe whose description is
  // non-blocking, as some CI parents leave it; the reader takes its time.
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  ASSERT_EQ(::fcntl(fds[1], F_SETFL, ::fcntl(fds[1], F_GETFL) | O_NONBLOCK), 0);
  const pid_t pid = spawn(args, env, fds[1], fds[1]);
  ::close(fds[1]);
  // The reader stalls at the start and after every 128 KiB, long enough for
  // the run to fill the pipe each time.
  std::string received;
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  for (;;) {
    char buffer[4096];
    const ssize_t got = ::read(fds[0], buffer, sizeof buffer);
    if (got <= 0) {
      break;
    }
    if (received.size() / (128 * 1024) !=
        (received.size() + static_cast<std::size_t>(got)) / (128 * 1024)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    received.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);

  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "wait status " << status;
  EXPECT_GT(received.size(), std::size_t{1} << 20);  // far more than a pipe holds
  const std::regex run_time(R"("exec_time": [0-9.e-]+)");
  EXPECT_TRUE(std::regex_replace(received, run_time, "\"exec_time\": T") ==
              std::regex_replace(normal.out, run_time, "\"exec_time\": T"))
      << "received " << received.size() << " bytes, a normal run writes " << normal.out.size();
}

// --- Stop signals ----------------------------------------------------------

struct Interrupted {
  Ended ended;
  bool signal_sent = false;
};

// Runs the interrupting fixture with `args` and `threads` test threads,
// sends `signal` once `running` tests have announced themselves, and
// collects what the run wrote. `env` adds to the environment.
Interrupted interrupt_run(std::vector<std::string> args, int threads, std::size_t running,
                          int signal, Environment env = {}) {
  std::vector<std::string> argv{QUELT_FIXTURE_INTERRUPTED};
  argv.insert(argv.end(), args.begin(), args.end());
  env.emplace_back("QUELT_ALLOW_UNSTABLE", "1");
  env.emplace_back("QUELT_TEST_THREADS", std::to_string(threads));
  int out[2];
  int err[2];
  EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
  EXPECT_EQ(::pipe2(err, O_CLOEXEC), 0);
  const pid_t pid = spawn(argv, env, out[1], err[1]);
  ::close(out[1]);
  ::close(err[1]);
  Interrupted result;
  result.ended = finish(pid, out[0], err[0], [&](const std::string& so_far) {
    if (!result.signal_sent && occurrences(so_far, "running\n") == running) {
      result.signal_sent = true;
      ::kill(pid, signal);
    }
  });
  return result;
}

bool ended_by(const Ended& ended, int signal) {
  return WIFSIGNALED(ended.wait_status) && WTERMSIG(ended.wait_status) == signal;
}

void expect_schema_valid(const std::string& document) {
  quelt::testing::ProcessOptions options;
  options.path = "/usr/bin/xmllint";
  options.argv =
      std::vector<std::string>{"xmllint", "--noout", "--schema", QUELT_JUNIT_SCHEMA, "-"};
  options.stdin_data = document;
  const quelt::testing::ProcessResult result = quelt::testing::run_process(options);
  EXPECT_TRUE(result.exited_with(0)) << result;
}

const std::string declaration = R"(<?xml version="1.0" encoding="UTF-8"?>)";
// With two threads the two finish in either order.
const std::string passed_case =
    R"(<testcase classname="unknown" name="tests::a_passes" time="0"/>)";
// The failing test's case, up to the thread id in its panic report.
std::string failed_case(const std::string& thread) {
  return R"(<testcase classname="unknown" name="tests::b_fails" time="0"><failure type="assert"/>)"
         R"(<system-out><![CDATA[a failing test's output <&>]]>&#xA;&#xA;)"
         R"(<![CDATA[thread ')" +
         thread + "' (";
}

std::string error_case(const std::string& name, const std::string& signal) {
  return R"(<testcase classname="unknown" name=")" + name +
         R"(" time="0"><error message="the test was still running when the run was stopped by )" +
         signal + R"(" type="signal"/></testcase>)";
}

TEST(Delivery, StopSignalLeavesAWholeJunitDocumentAndEndsTheProcess) {
  struct Case {
    const char* label;
    int signal;
    int threads;
    std::size_t running;
    std::string head;  // the suite's start tag
    std::string errors;
    Environment env;
  };
  const std::string suite = R"(<testsuites><testsuite name="test" package="test" id="0" )";
  const Case cases[] = {
      {"SIGTERM, one thread", SIGTERM, 1, 1,
       suite + R"(errors="1" failures="1" tests="3" skipped="0" >)",
       error_case("tests::c_blocks", "SIGTERM")},
      {"SIGINT, two threads", SIGINT, 2, 2,
       suite + R"(errors="2" failures="1" tests="4" skipped="0" >)",
       error_case("tests::c_blocks", "SIGINT") + error_case("tests::d_blocks", "SIGINT")},
      {"SIGHUP, two threads", SIGHUP, 2, 2,
       suite + R"(errors="2" failures="1" tests="4" skipped="0" >)",
       error_case("tests::c_blocks", "SIGHUP") + error_case("tests::d_blocks", "SIGHUP")},
      // Every test runs on the run loop's own thread, which cannot look for
      // the signal while a test blocks there.
      {"SIGTERM, no worker can be created",
       SIGTERM,
       2,
       1,
       suite + R"(errors="1" failures="1" tests="3" skipped="0" >)",
       error_case("tests::c_blocks", "SIGTERM"),
       {{"LD_PRELOAD", quelt::testing::spawn_failure_preload(QUELT_SPAWN_FAILURE_SHIM)},
        {"QUELT_SHIM_SPAWN_ERROR", std::to_string(EAGAIN)},
        {"QUELT_SHIM_SPAWN_FAILS", "always"}}},
  };
  // The runner's copy of the report is completed too.
  const std::string xml_file = ::testing::TempDir() + "delivery_interrupted.xml";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    std::remove(xml_file.c_str());
    Environment env = c.env;
    env.emplace_back("XML_OUTPUT_FILE", xml_file);
    const Interrupted run = interrupt_run({"-Z", "unstable-options", "--format", "junit"},
                                          c.threads, c.running, c.signal, env);
    ASSERT_TRUE(run.signal_sent) << describe(run.ended);
    EXPECT_TRUE(ended_by(run.ended, c.signal)) << describe(run.ended);
    const std::string& out = run.ended.out;
    EXPECT_EQ(out.rfind(declaration + c.head, 0), 0U) << out;
    EXPECT_NE(out.find(passed_case), std::string::npos) << out;
    EXPECT_NE(out.find(failed_case(c.env.empty() ? "tests::b_fails" : "main")), std::string::npos)
        << out;
    EXPECT_NE(out.find(c.errors + "<system-out/><system-err/></testsuite></testsuites>\n"),
              std::string::npos)
        << out;
    EXPECT_EQ(occurrences(out, "\n"), 1U) << out;
    expect_schema_valid(out);
    EXPECT_EQ(quelt::testing::read_file(xml_file), out);
  }
}

TEST(Delivery, StopSignalLeavesWholeJsonLinesAndAnEndedConsoleLine) {
  for (const int signal : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(signal);
    const Interrupted run =
        interrupt_run({"-Z", "unstable-options", "--format", "json"}, 2, 2, signal);
    ASSERT_TRUE(run.signal_sent) << describe(run.ended);
    EXPECT_TRUE(ended_by(run.ended, signal)) << describe(run.ended);
    const std::string& out = run.ended.out;
    ASSERT_FALSE(out.empty());
    EXPECT_EQ(out.back(), '\n') << out;
    std::size_t start = 0;
    std::size_t lines = 0;
    for (std::size_t end = out.find('\n'); end != std::string::npos; end = out.find('\n', start)) {
      const std::string line = out.substr(start, end - start);
      EXPECT_TRUE(nlohmann::json::accept(line)) << line;
      start = end + 1;
      ++lines;
    }
    // Suite started, four tests started, two results.
    EXPECT_EQ(lines, 7U) << out;
    EXPECT_EQ(out.find(R"("event": "ok", "passed")"), std::string::npos) << out;
  }

  // One thread: the running test's line was open and is ended.
  const Interrupted run = interrupt_run({}, 1, 1, SIGTERM);
  ASSERT_TRUE(run.signal_sent) << describe(run.ended);
  EXPECT_TRUE(ended_by(run.ended, SIGTERM)) << describe(run.ended);
  EXPECT_EQ(run.ended.out,
            "\nrunning 4 tests\ntest tests::a_passes ... ok\ntest tests::b_fails ... FAILED\n"
            "test tests::c_blocks ... \n");
}

// A reader that stops reading leaves the run waiting to write its report;
// a first stop signal cannot be acted on then, a second ends the process.
TEST(Delivery, SecondStopSignalEndsARunStuckOnAStalledReader) {
#if defined(__SANITIZE_THREAD__)
  constexpr bool under_thread_sanitizer = true;
#elif defined(__has_feature)
  constexpr bool under_thread_sanitizer = __has_feature(thread_sanitizer);
#else
  constexpr bool under_thread_sanitizer = false;
#endif
  if (under_thread_sanitizer) {
    // ThreadSanitizer holds back a signal that lands outside the calls it
    // treats as blocking until the thread's next intercepted call; a thread
    // stuck in write() may never get there, so the second signal can wait
    // for ever in its queue (seen now and then, never without it).
    GTEST_SKIP() << "ThreadSanitizer may defer the signals of a thread stuck in write()";
  }
  int out[2];
  int err[2];
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(err, O_CLOEXEC), 0);
  const pid_t pid =
      spawn({QUELT_FIXTURE_TEN_THOUSAND, "-Z", "unstable-options", "--format", "json"},
            {{"QUELT_ALLOW_UNSTABLE", "1"}, {"QUELT_TEST_THREADS", "1"}}, out[1], err[1]);
  ::close(out[1]);
  ::close(err[1]);
  // Wait until the pipe is full (within a page, since the pipe fills by
  // pages): the run is then blocked on its report.
  const int full = ::fcntl(out[0], F_GETPIPE_SZ) - 4096;
  int queued = 0;
  const Clock::time_point deadline = Clock::now() + std::chrono::seconds(60);
  while (::ioctl(out[0], FIONREAD, &queued) == 0 && queued < full && Clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_GE(queued, full);
  ::kill(pid, SIGTERM);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  ::kill(pid, SIGTERM);
  // Nothing more is read until the child has ended.
  int status = 0;
  pid_t reaped = 0;
  const Clock::time_point end_by = Clock::now() + std::chrono::seconds(30);
  while ((reaped = ::waitpid(pid, &status, WNOHANG)) == 0 && Clock::now() < end_by) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (reaped == 0) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    ADD_FAILURE() << "the run did not end after the second signal";
  }
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << "wait status " << status;
  ::close(out[0]);
  ::close(err[0]);
}

// A stop signal that the parent ignores (as nohup does) stays ignored;
// the others are still caught.
TEST(Delivery, AnIgnoredStopSignalStaysIgnored) {
  Interrupted run;
  std::thread signaller;
  {
    pid_t child = -1;
    int out[2];
    int err[2];
    ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(err, O_CLOEXEC), 0);
    child = spawn({"/bin/sh", "-c", "trap '' TERM; exec \"$0\" \"$@\"", QUELT_FIXTURE_INTERRUPTED,
                   "-Z", "unstable-options", "--format", "junit"},
                  {{"QUELT_ALLOW_UNSTABLE", "1"}, {"QUELT_TEST_THREADS", "1"}}, out[1], err[1]);
    ::close(out[1]);
    ::close(err[1]);
    run.ended = finish(child, out[0], err[0], [&](const std::string& so_far) {
      if (!run.signal_sent && occurrences(so_far, "running\n") == 1) {
        run.signal_sent = true;
        ::kill(child, SIGTERM);
        // Time for an unwanted handler to act, then the signal that ends it.
        signaller = std::thread([child] {
          std::this_thread::sleep_for(std::chrono::milliseconds(300));
          ::kill(child, SIGINT);
        });
      }
    });
  }
  if (signaller.joinable()) {
    signaller.join();
  }
  ASSERT_TRUE(run.signal_sent) << describe(run.ended);
  EXPECT_TRUE(ended_by(run.ended, SIGINT)) << describe(run.ended);
  EXPECT_NE(run.ended.out.find(error_case("tests::c_blocks", "SIGINT")), std::string::npos)
      << run.ended.out;
}

}  // namespace
