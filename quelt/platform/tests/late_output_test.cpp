#include "quelt/platform/late_output.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "quelt/platform/output_capture.hpp"
#include "quelt/platform/thread_identity.hpp"
#include "testing/temp_dir.hpp"

namespace {

// Standard error into a file of the test's directory while it lives.
class StandardErrorInFile {
 public:
  explicit StandardErrorInFile(const std::string& path)
      : path_(path), saved_(::dup(STDERR_FILENO)) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    EXPECT_GE(fd, 0);
    ::dup2(fd, STDERR_FILENO);
    ::close(fd);
  }
  ~StandardErrorInFile() {
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
  }
  StandardErrorInFile(const StandardErrorInFile&) = delete;
  StandardErrorInFile& operator=(const StandardErrorInFile&) = delete;

  [[nodiscard]] std::string contents() const {
    std::string text;
    const int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
    char chunk[256];
    for (ssize_t got; (got = ::read(fd, chunk, sizeof chunk)) > 0;) {
      text.append(chunk, static_cast<std::size_t>(got));
    }
    ::close(fd);
    return text;
  }

 private:
  std::string path_;
  int saved_;
};

// Late output waits while the report has a line open and follows the
// piece that completes it; at a line start it goes out at once.
TEST(LateOutput, WaitsForTheReportsOpenLine) {
  const quelt::testing::TempDir dir("quelt-late-output");
  const int report = ::open(dir.file("report").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(report, 0);
  const StandardErrorInFile error_file(dir.file("stderr"));

  ASSERT_EQ(quelt::platform::write_report_piece(report, "test a ... "), 0);
  quelt::platform::write_late_output("late 1\n");
  quelt::platform::write_late_output("late 2\n");
  EXPECT_TRUE(quelt::platform::late_output_waiting());
  EXPECT_EQ(error_file.contents(), "");

  ASSERT_EQ(quelt::platform::write_report_piece(report, "ok\n"), 0);
  EXPECT_FALSE(quelt::platform::late_output_waiting());
  EXPECT_EQ(error_file.contents(), "late 1\nlate 2\n");

  quelt::platform::write_late_output("late 3\n");
  EXPECT_EQ(error_file.contents(), "late 1\nlate 2\nlate 3\n");
  ::close(report);
}

// A buffer closed at its test's end takes nothing more: what a thread
// appends afterwards is late output.
TEST(LateOutput, AClosedCaptureBufferHandsAppendsOn) {
  const quelt::testing::TempDir dir("quelt-late-output");
  const StandardErrorInFile error_file(dir.file("stderr"));
  quelt::platform::CaptureBuffer buffer;
  buffer.append("during the test\n");
  EXPECT_EQ(buffer.take_and_close(), "during the test\n");
  buffer.append("after the test\n");
  EXPECT_EQ(buffer.contents(), "");
  EXPECT_EQ(error_file.contents(), "after the test\n");
}

// Counted beside a first thread, which starts whatever a runtime starts
// with it (a sanitizer's own thread), a second one adds one.
TEST(ProcessThreadCount, CountsAThreadWhileItLives) {
  std::optional<std::size_t> beside_one;
  std::optional<std::size_t> beside_two;
  std::thread([&] {
    beside_one = quelt::platform::process_thread_count();
    std::thread([&] { beside_two = quelt::platform::process_thread_count(); }).join();
  }).join();
  ASSERT_TRUE(beside_one.has_value());
  ASSERT_TRUE(beside_two.has_value());
  EXPECT_EQ(*beside_two, *beside_one + 1);
}

}  // namespace
