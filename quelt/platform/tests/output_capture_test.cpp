/*
 * Checks that prints made through C++ streams and stdio reach the capture buffer of the printing
 * thread, whole and in order. A test installs StandardStreamCapture first, then opens a
 * CaptureScope on a thread to choose its buffer, and reads the buffer once the scope has closed or
 * the threads are joined. Further tests cover how new threads take over a capture, how removal
 * restores the streams, and what a separate fixture process writes to its real descriptors.
 */
#include "quelt/platform/output_capture.hpp"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <future>
#include <iostream>
#include <map>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "testing/process_runner.hpp"

namespace {

using quelt::platform::CaptureBuffer;
using quelt::platform::CaptureScope;
using quelt::platform::StandardStreamCapture;

// Covers the variant of printf that receives a va_list. The format attribute lets the compiler
// check callers' arguments as it does for printf.
[[gnu::format(printf, 1, 2)]] void print_through_vprintf(const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  std::vprintf(format, arguments);
  va_end(arguments);
}

// Mixes the facilities on one thread and compares the buffer as a single string, so a print held
// back in some stream's own buffer would show up out of order. putchar writes no newline, which is
// why the expected text contains "cfputs".
TEST(StandardStreamCapture, EveryFacilityLandsInTheBufferInPrintOrder) {
  const StandardStreamCapture redirect;
  auto buffer = std::make_shared<CaptureBuffer>();
  {
    const CaptureScope capture(buffer);
    std::cout << "cout " << 42 << '\n';
    std::cerr << "cerr\n";
    std::clog << "clog\n";
    std::printf("printf %d %s\n", 7, "x");
    std::puts("puts");
    std::putchar('c');
    std::fputs("fputs\n", stdout);
    std::fprintf(stderr, "fprintf %s\n", "err");
    std::fwrite("fwrite\n", 1, 7, stdout);
    std::fputs("fputs-err\n", stderr);
    print_through_vprintf("vprintf %u\n", 3U);
    // A single insertion of 20000 characters has to arrive complete, and after the short prints
    // before it.
    std::cout << std::string(20000, 'L') << std::endl;
  }
  EXPECT_EQ(buffer->contents(),
            "cout 42\ncerr\nclog\nprintf 7 x\nputs\ncfputs\nfprintf err\nfwrite\n"
            "fputs-err\nvprintf 3\n" +
                std::string(20000, 'L') + "\n");
}

// One line per print, through a facility chosen by the line's number.
void print_line(std::size_t index, const std::string& line) {
  switch (index % 6) {
    case 0:
      std::cout << line + "\n";
      break;
    case 1:
      std::printf("%s\n", line.c_str());
      break;
    case 2:
      std::puts(line.c_str());
      break;
    case 3:
      std::fprintf(stderr, "%s\n", line.c_str());
      break;
    case 4:
      // The newline makes the length line.size() + 1. The temporary string lives until the end of
      // the statement, so the pointer from data() stays valid during the call.
      std::fwrite((line + "\n").data(), 1, line.size() + 1, stdout);
      break;
    default:
      std::clog << line + "\n";
      break;
  }
}

// ThreadsSharingABufferAppendWholePrints reads this format back with sscanf, so the two have to
// change together.
std::string line_of(int thread, std::size_t index) {
  return "thread " + std::to_string(thread) + " line " + std::to_string(index);
}

// A multiple of six, so each facility of print_line gets 500 of a thread's lines.
constexpr std::size_t lines_per_thread = 3000;

// Three threads print at the same time, each into a buffer of its own. Comparing the full contents
// finds lost and reordered lines as well as lines that strayed in from another thread.
TEST(StandardStreamCapture, ConcurrentThreadsFillOnlyTheirOwnBuffers) {
  const StandardStreamCapture redirect;
  std::vector<std::shared_ptr<CaptureBuffer>> buffers;
  std::vector<std::thread> threads;
  for (int thread = 0; thread < 3; ++thread) {
    buffers.push_back(std::make_shared<CaptureBuffer>());
    // The thread number is captured by value because the loop variable changes while earlier
    // threads are still running.
    threads.emplace_back([thread, buffer = buffers.back()] {
      const CaptureScope capture(buffer);
      for (std::size_t i = 0; i < lines_per_thread; ++i) {
        print_line(i, line_of(thread, i));
      }
    });
  }
  for (std::thread& thread : threads) {
    thread.join();
  }
  for (int thread = 0; thread < 3; ++thread) {
    std::string expected;
    for (std::size_t i = 0; i < lines_per_thread; ++i) {
      expected += line_of(thread, i) + "\n";
    }
    EXPECT_EQ(buffers[static_cast<std::size_t>(thread)]->contents(), expected)
        << "thread " << thread;
  }
}

TEST(StandardStreamCapture, ThreadsSharingABufferAppendWholePrints) {
  const StandardStreamCapture redirect;
  auto buffer = std::make_shared<CaptureBuffer>();
  // Half of the threads print with puts and half through std::cout, which
  // does not take stdio's stream lock: a line that reached the buffer in two
  // pieces would soon have another thread's line between them.
  constexpr int thread_count = 4;
  std::atomic<int> ready = 0;
  std::vector<std::thread> threads;
  for (int thread = 0; thread < thread_count; ++thread) {
    threads.emplace_back([thread, buffer, &ready] {
      const CaptureScope capture(buffer);
      // The threads wait here for one another, so that they print at the same time instead of one
      // finishing before the next has started.
      ready.fetch_add(1);
      while (ready.load() < thread_count) {
      }
      for (std::size_t i = 0; i < lines_per_thread; ++i) {
        const std::string line = line_of(thread, i);
        // Threads 0 and 2 use puts throughout, while 1 and 3 rotate through the facilities of
        // print_line.
        if (thread % 2 == 0) {
          std::puts(line.c_str());
        } else {
          print_line(i, line);
        }
      }
    });
  }
  for (std::thread& thread : threads) {
    thread.join();
  }
  // Every line is whole, and each thread's lines keep their order.
  std::map<int, std::size_t> next_line;
  std::istringstream lines(buffer->contents());
  std::string line;
  std::size_t count = 0;
  while (std::getline(lines, line)) {
    int thread = -1;
    std::size_t index = 0;
    ASSERT_EQ(std::sscanf(line.c_str(), "thread %d line %zu", &thread, &index), 2) << line;
    ASSERT_EQ(line, line_of(thread, index));
    // A thread's entry in the map starts at 0, so its first line must have index 0 and each later
    // one the next index. A missing or repeated line fails here.
    ASSERT_EQ(index, next_line[thread]++) << line;
    ++count;
  }
  EXPECT_EQ(count, thread_count * lines_per_thread);
}

// Has the signature that pthread_create demands, which std::thread accepts too. The slot belongs
// to the creator, which keeps it alive by joining this thread.
void* report_capture(void* slot) {
  *static_cast<std::shared_ptr<CaptureBuffer>*>(slot) = quelt::platform::current_capture();
  std::printf("from the new thread\n");
  return nullptr;
}

enum class Creation { StdThread, PthreadCreate };

// Starts report_capture by the chosen means and returns the capture it saw. The join comes before
// the return, so `seen` has been written and the new thread's print is finished.
std::shared_ptr<CaptureBuffer> capture_seen_by_new_thread(Creation creation) {
  std::shared_ptr<CaptureBuffer> seen;
  if (creation == Creation::StdThread) {
    std::thread(report_capture, &seen).join();
  } else {
    pthread_t thread{};
    if (pthread_create(&thread, nullptr, report_capture, &seen) != 0) {
      throw std::runtime_error("pthread_create failed");
    }
    pthread_join(thread, nullptr);
  }
  return seen;
}

TEST(StandardStreamCapture, NewThreadsTakeOverTheCreatorsCapture) {
  if (!quelt::platform::new_threads_inherit_capture) {
    GTEST_SKIP() << "ThreadSanitizer's runtime defines pthread_create itself, so threads do not "
                    "take over their creator's capture in this build";
  }
  const StandardStreamCapture redirect;
  for (const Creation creation : {Creation::StdThread, Creation::PthreadCreate}) {
    SCOPED_TRACE(creation == Creation::StdThread ? "std::thread" : "pthread_create");
    auto buffer = std::make_shared<CaptureBuffer>();
    std::shared_ptr<CaptureBuffer> seen;
    {
      const CaptureScope capture(buffer);
      // The new thread opens no CaptureScope itself; whatever capture it has comes from this one.
      seen = capture_seen_by_new_thread(creation);
    }
    EXPECT_EQ(seen, buffer);
    EXPECT_EQ(buffer->contents(), "from the new thread\n");
    // A creator without a capture passes none on.
    EXPECT_EQ(capture_seen_by_new_thread(Creation::StdThread), nullptr);
  }
}

// The new thread prints after its creator has left the CaptureScope, so the capture must have been
// taken over at creation and must not be looked up in the creator later.
TEST(StandardStreamCapture, ThreadKeepsItsCaptureAfterTheCreatorsScopeEnds) {
  if (!quelt::platform::new_threads_inherit_capture) {
    GTEST_SKIP() << "ThreadSanitizer's runtime defines pthread_create itself, so threads do not "
                    "take over their creator's capture in this build";
  }
  const StandardStreamCapture redirect;
  auto buffer = std::make_shared<CaptureBuffer>();
  std::promise<void> scope_ended;
  std::thread late;
  {
    const CaptureScope capture(buffer);
    // The future holds the print back until set_value is called, which happens after the scope has
    // closed.
    late = std::thread([ended = scope_ended.get_future()]() mutable {
      ended.wait();
      std::cout << "printed after the scope ended\n";
    });
  }
  scope_ended.set_value();
  late.join();
  EXPECT_EQ(buffer->contents(), "printed after the scope ended\n");
}

// The second round shows that a removal leaves the streams in a state from which they can be
// redirected and restored again.
TEST(StandardStreamCapture, RemovalPutsTheStreamsBackAndASecondInstallationIsRefused) {
  FILE* const out = stdout;
  FILE* const err = stderr;
  std::streambuf* const cout_buf = std::cout.rdbuf();
  std::streambuf* const cerr_buf = std::cerr.rdbuf();
  std::streambuf* const clog_buf = std::clog.rdbuf();
  for (int round = 0; round < 2; ++round) {
    {
      const StandardStreamCapture redirect;
      EXPECT_TRUE(StandardStreamCapture::installed());
      EXPECT_NE(stdout, out);
      EXPECT_NE(stderr, err);
      EXPECT_NE(std::cout.rdbuf(), cout_buf);
      // The checks after the block also show that the refused attempt did not disturb what the
      // first installation puts back.
      EXPECT_THROW(StandardStreamCapture{}, std::logic_error);
    }
    EXPECT_FALSE(StandardStreamCapture::installed());
    EXPECT_EQ(stdout, out);
    EXPECT_EQ(stderr, err);
    EXPECT_EQ(std::cout.rdbuf(), cout_buf);
    EXPECT_EQ(std::cerr.rdbuf(), cerr_buf);
    EXPECT_EQ(std::clog.rdbuf(), clog_buf);
  }
  // Printing with a target after removal leaves the buffer alone.
  auto buffer = std::make_shared<CaptureBuffer>();
  {
    const CaptureScope capture(buffer);
    std::cout << std::flush;
    std::fflush(stdout);
  }
  EXPECT_EQ(buffer->contents(), "");
}

// The fixture interleaves routed prints with direct descriptor writes; the
// real streams must receive them in exactly that order.
struct FixtureRun {
  const char* mode;
  std::string out;
  std::string err;
};

// Runs the fixture as a child process, once per mode, because the order at the real descriptors
// can only be seen from outside. Standard output and standard error are compared separately; the
// order between the two is not checked.
TEST(StandardStreamCapture, UncapturedPrintsReachTheDescriptorsInOrder) {
  const FixtureRun runs[] = {
      {"routing",
       "before-printf before-cout direct-1 printf-1 direct-2 cout puts\nfwrite direct-3 "
       "uncaptured-thread bypass [captured-printf\ncaptured-cout\ncaptured-stderr\n] "
       "after-printf after-cout\n",
       "fprintf direct-e cerr clog\n"},
      {"unsynced", "buffered-cout direct routed-cout after-cout\n", ""},
  };
  for (const FixtureRun& run : runs) {
    SCOPED_TRACE(run.mode);
    quelt::testing::ProcessOptions options;
    options.path = QUELT_STREAM_CAPTURE_FIXTURE;
    // The program path is argv[0] by convention, so the mode arrives as the first real argument.
    options.argv = std::vector<std::string>{options.path, run.mode};
    const quelt::testing::ProcessResult result = quelt::testing::run_process(options);
    EXPECT_TRUE(result.exited_with(0)) << result;
    EXPECT_EQ(result.out, run.out);
    EXPECT_EQ(result.err, run.err);
  }
}

}  // namespace
