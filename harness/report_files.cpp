/*
 * Holds the file side of the reports and a formatter that feeds two others. AtomicReportFile
 * collects its text in a temporary file and renames it over the final path in commit(); without a
 * successful commit the temporary file is removed. Failures to create, write or commit a file are
 * thrown as RunnerFileError with the errno value. TeeFormatter passes each event to its first
 * formatter and then to its second, so an exception from the first keeps that event from the
 * second.
 */
#include "harness/report_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "platform/io.hpp"

namespace quelt::harness {
namespace {

std::string quoted_path(std::string_view what, const std::string& path) {
  return std::string(what) + " '" + path + "'";
}

// The temporary name beside `path`: the same directory, a hidden name.
std::string temporary_beside(const std::string& path) {
  // For "out/report.xml" and process 42 this gives "out/.report.xml.42.tmp"; without a slash the
  // name starts at 0. Staying in the same directory lets rename() replace the target in one step.
  const std::size_t slash = path.rfind('/');
  const std::size_t name_start = slash == std::string::npos ? 0 : slash + 1;
  return path.substr(0, name_start) + "." + path.substr(name_start) + "." +
         std::to_string(::getpid()) + ".tmp";
}

}  // namespace

void touch_file(const std::string& path, std::string_view what) {
  // No O_TRUNC here: an existing file keeps its contents, and futimens with a null pointer sets
  // its times to now.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOCTTY, 0666);
  if (fd < 0 || ::futimens(fd, nullptr) != 0) {
    // Saved before close(), which may overwrite errno.
    const int error = errno;
    if (fd >= 0) {
      ::close(fd);
    }
    throw RunnerFileError(error, "failed to create " + quoted_path(what, path));
  }
  ::close(fd);
}

PrematureExitMarker::PrematureExitMarker(std::string path) : path_(std::move(path)) {
  const int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOCTTY, 0666);
  if (fd < 0) {
    throw RunnerFileError(errno,
                          "failed to create " + quoted_path("the premature-exit file", path_));
  }
  ::close(fd);
}

// The result is dropped, so a file that is already gone is no error.
void PrematureExitMarker::remove() noexcept { (void)::unlink(path_.c_str()); }

AtomicReportFile::AtomicReportFile(std::string path)
    : path_(std::move(path)), temporary_(temporary_beside(path_)) {
  // O_NOFOLLOW makes the open fail when the temporary name is a symbolic link, instead of writing
  // through it.
  fd_ = ::open(temporary_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0666);
  if (fd_ < 0) {
    throw RunnerFileError(errno, "failed to create " + quoted_path("the XML report", path_));
  }
}

AtomicReportFile::~AtomicReportFile() {
  if (!committed_) {
    discard();
  }
}

void AtomicReportFile::write(std::string_view piece) {
  // The descriptor is -1 once commit() has taken it, so a later write ends here with EBADF.
  if (fd_ < 0) {
    throw RunnerFileError(EBADF, "failed to write " + quoted_path("the XML report", path_));
  }
  if (const int error = platform::write_all(fd_, piece); error != 0) {
    throw RunnerFileError(error, "failed to write " + quoted_path("the XML report", path_));
  }
}

void AtomicReportFile::commit() {
  // Taking the descriptor out of fd_ first means that discard() cannot close it a second time when
  // a step below fails.
  const int fd = std::exchange(fd_, -1);
  // The order matters: close() can still report a write error, and the rename must not happen
  // after one.
  if (fd < 0 || ::close(fd) != 0 || ::rename(temporary_.c_str(), path_.c_str()) != 0) {
    // Read before discard(), whose own calls may change errno.
    const int error = fd < 0 ? EBADF : errno;
    discard();
    throw RunnerFileError(error, "failed to write " + quoted_path("the XML report", path_));
  }
  committed_ = true;
}

void AtomicReportFile::discard() noexcept {
  if (fd_ >= 0) {
    ::close(std::exchange(fd_, -1));
  }
  (void)::unlink(temporary_.c_str());
}

void TeeFormatter::run_started(std::size_t test_count, std::optional<std::uint64_t> shuffle_seed) {
  first_.run_started(test_count, shuffle_seed);
  second_.run_started(test_count, shuffle_seed);
}

void TeeFormatter::test_started(const TestDescriptor& test) {
  first_.test_started(test);
  second_.test_started(test);
}

void TeeFormatter::test_running_long(const TestDescriptor& test) {
  first_.test_running_long(test);
  second_.test_running_long(test);
}

void TeeFormatter::test_finished(const TestDescriptor& test, const TestOutcome& outcome,
                                 const std::optional<Duration>& run_time,
                                 std::string_view captured_output, const RunTally& tally) {
  first_.test_finished(test, outcome, run_time, captured_output, tally);
  second_.test_finished(test, outcome, run_time, captured_output, tally);
}

bool TeeFormatter::run_finished(const RunTally& tally) {
  // Both results are taken before they are combined; a direct && would skip the second formatter's
  // ending whenever the first reported failure.
  const bool first_succeeded = first_.run_finished(tally);
  const bool second_succeeded = second_.run_finished(tally);
  return first_succeeded && second_succeeded;
}

void TeeFormatter::run_interrupted(const RunTally& tally,
                                   std::span<const TestDescriptor> still_running,
                                   std::string_view signal_name) {
  first_.run_interrupted(tally, still_running, signal_name);
  second_.run_interrupted(tally, still_running, signal_name);
}

void TeeFormatter::discovery_started() {
  first_.discovery_started();
  second_.discovery_started();
}

void TeeFormatter::test_discovered(const TestDescriptor& test, std::string_view kind_word) {
  first_.test_discovered(test, kind_word);
  second_.test_discovered(test, kind_word);
}

void TeeFormatter::discovery_finished(const ListCounts& counts) {
  first_.discovery_finished(counts);
  second_.discovery_finished(counts);
}

}  // namespace quelt::harness
