/*
 * Checks how panics and escaped exceptions are described and where their reports go. Most tests
 * panic on a thread of their own, which may set a name, collect the report through a CaptureScope
 * and compare it after normalised has removed what varies between runs. The backtrace setting and
 * the note belong to the whole process, so the tests are written to hold whichever of them reports
 * first.
 */
#include "quelt/platform/panic.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <regex>
#include <stdexcept>
#include <string>
#include <thread>

#include "quelt/platform/output_capture.hpp"
#include "quelt/platform/thread_identity.hpp"
#include "testing/text.hpp"

namespace quelt::platform {
namespace {

// A fixed position, so that expected headers can be written out: it prints as the file followed by
// ":65:25".
constexpr SourcePosition where{"crates/quelt-runtime/src/blocked_data", 65, 25};
const std::string note =
    "note: run with `QUELT_BACKTRACE=1` environment variable to display a backtrace\n";

// The root is removed first, then the last extension of the file name: "a.b/c.test.cpp" becomes
// "a.b/c.test". A dot in a directory name or at the start of a file name begins no extension, so
// "dir.d/Makefile" and ".hidden" stay as they are.
TEST(SourcePositions, FileNamesBecomeWorkspaceRelativeWithoutExtension) {
  struct Case {
    std::string_view file;
    std::string_view root;
    std::string_view expected;
  };
  const Case cases[] = {
      {"/src/proj/quelt/harness/run/execution.cpp", "/src/proj/", "quelt/harness/run/execution"},
      {"/src/quelt/a.b/c.test.cpp", "/src/quelt/", "a.b/c.test"},
      {"/elsewhere/x.hpp", "/src/quelt/", "/elsewhere/x"},  // outside the root: whole path
      {"/src/quelt/dir.d/Makefile", "/src/quelt/", "dir.d/Makefile"},
      {"/src/quelt/.hidden", "/src/quelt/", ".hidden"},
      {"relative/file.cc", "", "relative/file"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(workspace_file(c.file, c.root), c.expected) << c.file;
  }
}

// The expected columns count from 1. The first token follows 31 characters and so stands in column
// 32; the second follows six spaces and stands in column 7. Reformatting these lines would change
// the numbers, so the formatter is switched off around them.
TEST(SourcePositions, HereIsWhereTheTokenStands) {
  // clang-format off
  const SourcePosition first = QUELT_HERE; const int first_line = __LINE__;
  const SourcePosition second =
      QUELT_HERE; const int second_line = __LINE__;
  // clang-format on
  EXPECT_EQ(to_string(first), "quelt/platform/tests/panic_test:" + std::to_string(first_line) + ":32");
  EXPECT_EQ(to_string(second), "quelt/platform/tests/panic_test:" + std::to_string(second_line) + ":7");
}

// Panics with `message` on this thread into a fresh capture; returns the report.
std::string captured_report(const std::string& message) {
  auto buffer = std::make_shared<CaptureBuffer>();
  {
    const CaptureScope capture(buffer);
    // The report is written before the exception arrives here, so catching it inside the scope
    // leaves the complete text in the buffer.
    try {
      panic(message, where);
    } catch (const Panic& raised) {
      EXPECT_EQ(raised.message(), message);
      EXPECT_EQ(raised.where(), where);
    }
  }
  return buffer->contents();
}

// The report with the thread id replaced by "TID" and the note removed, so
// that tests do not depend on which report of the process came first.
std::string normalised(std::string report) {
  // Removes one occurrence at most; a second note would stay in the text and fail the comparison.
  if (const auto at = report.find(note); at != std::string::npos) {
    report.erase(at, note.size());
  }
  // The pattern includes the closing quote and "panicked", so that "' (4711) panicked" is replaced
  // while a number in parentheses within a message is left alone.
  return std::regex_replace(report, std::regex(R"(' \(\d+\) panicked)"), "' (TID) panicked");
}

TEST(PanicReport, HeaderNamesThreadIdPositionAndMessage) {
  std::string report;
  // A separate thread keeps the name from sticking to the thread that runs the tests.
  std::thread([&] {
    set_current_thread_name("tests::amp_block_layouts_are_bijections");
    report = captured_report("attempt to divide by zero");
    // Checked on the panicking thread, because current_thread_id has to give the id of the thread
    // the report names.
    EXPECT_NE(report.find("' (" + std::to_string(current_thread_id()) + ") panicked"),
              std::string::npos);
  }).join();
  EXPECT_EQ(normalised(report),
            "\nthread 'tests::amp_block_layouts_are_bijections' (TID) panicked at "
            "crates/quelt-runtime/src/blocked_data:65:25:\nattempt to divide by zero\n");
}

TEST(PanicReport, ThreadWithoutANameIsUnnamed) {
  std::string report;
  std::thread([&] { report = captured_report("boom"); }).join();
  EXPECT_EQ(normalised(report),
            "\nthread '<unnamed>' (TID) panicked at crates/quelt-runtime/src/blocked_data:65:25:\n"
            "boom\n");
}

// The message is 3000 characters plus a second line, so a report that cut long texts or stopped at
// a newline would differ.
TEST(PanicReport, LongMessagesArriveWhole) {
  const std::string message(3000, 'x');
  std::string report;
  std::thread([&] {
    set_current_thread_name("long");
    report = captured_report(message + "\nsecond line");
  }).join();
  EXPECT_EQ(normalised(report),
            "\nthread 'long' (TID) panicked at "
            "crates/quelt-runtime/src/blocked_data:65:25:\n" +
                message + "\nsecond line\n");
}

TEST(PanicReport, WithoutCaptureGoesToStandardError) {
  ::testing::internal::CaptureStderr();
  // This thread opens no CaptureScope, so the report has to take the uncaptured way.
  std::thread([] {
    set_current_thread_name("to-stderr");
    EXPECT_THROW(panic("on stderr", where), Panic);
  }).join();
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(normalised(err),
            "\nthread 'to-stderr' (TID) panicked at crates/quelt-runtime/src/blocked_data:65:25:\n"
            "on stderr\n");
}

TEST(PanicReport, NoteAppearsAtMostOnceWhenThreadsPanicTogether) {
  constexpr int thread_count = 8;
  std::vector<std::shared_ptr<CaptureBuffer>> buffers;
  std::vector<std::thread> threads;
  std::atomic<int> waiting{thread_count};
  for (int i = 0; i < thread_count; ++i) {
    buffers.push_back(std::make_shared<CaptureBuffer>());
    threads.emplace_back([&, buffer = buffers.back()] {
      const CaptureScope capture(buffer);
      waiting.fetch_sub(1);
      // Holds the threads until the last of the eight has arrived, so that they compete for the
      // note.
      while (waiting.load() > 0) {
      }
      EXPECT_THROW(panic("together", where), Panic);
    });
  }
  for (auto& thread : threads) {
    thread.join();
  }
  std::size_t notes = 0;
  for (const auto& buffer : buffers) {
    const std::string report = buffer->contents();
    EXPECT_EQ(quelt::testing::count_occurrences(report, "panicked at"), 1U) << report;
    notes += quelt::testing::count_occurrences(report, note);
  }
  // At most one, not exactly one: an earlier test in the same process may have used up the note.
  EXPECT_LE(notes, 1U);
  EXPECT_TRUE(any_panic_reported());
}

// The first report fixes the setting while the variable is unset; "full" arrives too late to add a
// backtrace to the second. The first call is needed for the case that this test runs alone.
TEST(PanicReport, BacktraceSettingIsReadOnceAndKept) {
  ASSERT_EQ(std::getenv("QUELT_BACKTRACE"), nullptr);
  (void)captured_report("before");
  setenv("QUELT_BACKTRACE", "full", 1);
  const std::string later = captured_report("after");
  unsetenv("QUELT_BACKTRACE");
  EXPECT_EQ(later.find("stack backtrace:"), std::string::npos) << later;
}

// Passes a Panic, a standard exception and a thrown int through report_escaped_exception. The int
// carries no message, so its text is made from the type name and has_text is false.
TEST(PanicReport, ForeignExceptionsAreDescribedAndReported) {
  struct Case {
    std::exception_ptr error;
    std::string text;
    bool has_text;
    bool is_panic;
  };
  const Case cases[] = {
      {std::make_exception_ptr(Panic("kept", where)), "kept", true, true},
      {std::make_exception_ptr(std::runtime_error("disk on fire")), "disk on fire", true, false},
      {std::make_exception_ptr(42), "uncaught exception of type `int`", false, false},
  };
  for (const Case& c : cases) {
    auto buffer = std::make_shared<CaptureBuffer>();
    ExceptionDescription description;
    {
      const CaptureScope capture(buffer);
      // The position given here appears in the report only for the errors that are not a Panic.
      description = report_escaped_exception(c.error, {"src/lib", 3, 4});
    }
    EXPECT_EQ(description.text, c.text);
    EXPECT_EQ(description.has_text, c.has_text);
    EXPECT_EQ(description.is_panic, c.is_panic);
    // A panic has reported itself already; anything else is reported now.
    EXPECT_EQ(
        buffer->contents().find("panicked at src/lib:3:4:\n" + c.text + "\n") != std::string::npos,
        !c.is_panic)
        << buffer->contents();
  }
  // The expected name is the demangled libstdc++ spelling of std::string, so it depends on that
  // library and its string ABI.
  EXPECT_EQ(describe_exception(std::make_exception_ptr(std::string("text"))).type_name,
            "std::__cxx11::basic_string<char, std::char_traits<char>, std::allocator<char> >");
}

}  // namespace
}  // namespace quelt::platform
