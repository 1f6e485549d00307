/*
 * Creates, marks and replaces the files that a run leaves for its runner, and passes events on to
 * two formatters. AtomicReportFile's constructor settles on one of three ways to write: in place
 * on a character device, to an unnamed temporary file, or to a hidden file beside the target. From
 * then on write() appends to fd_, and either commit() puts the result under its name or discard()
 * drops it, which the destructor does for an uncommitted file. The device and inode numbers noted
 * at creation let later removals recognise the file as the run's own.
 */
#include "quelt/harness/reports/report_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <utility>

#include "quelt/platform/io.hpp"

namespace quelt::harness {
namespace {

std::string quoted_path(std::string_view what, const std::string& path) {
  return std::string(what) + " '" + path + "'";
}

// The error of a file that could not be opened: a refused kind of file
// names the variable, any other failure what the file is for.
[[noreturn]] void throw_open_error(std::error_code error, std::string_view variable,
                                   std::string_view what, const std::string& path) {
  if (internal::is_refusal(error)) {
    throw RunnerFileError(error, std::string(variable) + " names '" + path + "'");
  }
  throw RunnerFileError(error, "failed to create " + quoted_path(what, path));
}

// The hidden name beside `path` for attempt `attempt`: the same directory,
// ".{name}.{pid}.tmp" or ".{name}.{pid}.{attempt}.tmp", the name cut short
// where the whole would not fit in a directory entry.
std::string temporary_beside(const std::string& path, unsigned attempt) {
  const std::size_t slash = path.rfind('/');
  // The directory part is kept, so the later rename stays within one directory. For "/out/r.xml",
  // process 77 and attempt 2 the result is "/out/.r.xml.77.2.tmp".
  const std::size_t name_start = slash == std::string::npos ? 0 : slash + 1;
  // (Appended piece by piece: g++ 12 at -O3 warns falsely about `"." + s`.)
  std::string suffix = ".";
  suffix += std::to_string(::getpid());
  if (attempt != 0) {
    suffix += '.';
    suffix += std::to_string(attempt);
  }
  suffix += ".tmp";
  std::string name = path.substr(name_start);
  // The 1 is for the leading dot. With a NAME_MAX of 255 and the suffix ".1234.tmp" (9 bytes), up
  // to 245 bytes of the name are kept; the suffix stays whole because it is what keeps processes
  // and attempts apart.
  name.resize(std::min(name.size(), NAME_MAX - 1 - suffix.size()));
  return path.substr(0, name_start) + "." + name + suffix;
}

// The directory that holds `path`.
std::string directory_of(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) {
    return ".";
  }
  // "/r.xml" has its slash at 0, where the substring would be empty, so the root is named
  // outright; "a/r.xml" gives "a".
  return slash == 0 ? "/" : path.substr(0, slash);
}

// Hidden names already taken (a leftover of an earlier process with the same
// number) are passed over, never reused.
constexpr unsigned temporary_attempts = 100;

}  // namespace

void touch_file(const std::string& path, std::string_view what, std::string_view variable) {
  internal::OutputFile file;
  // The false keeps what the file already holds; the marker below passes true to empty it.
  if (const std::error_code error = internal::open_output_file(path, false, file)) {
    throw_open_error(error, variable, what, path);
  }
  // A null time pointer stands for the current time. Opening an existing file does not change its
  // modification time, so this call is what makes the touch visible.
  if (!file.character_device && ::futimens(file.fd, nullptr) != 0) {
    // Saved first, since close() may set errno itself.
    const int error = errno;
    ::close(file.fd);
    throw RunnerFileError(error, "failed to create " + quoted_path(what, path));
  }
  ::close(file.fd);
}

PrematureExitMarker::PrematureExitMarker(const std::string& path, std::string_view variable)
    : path_(internal::absolute_path(path)) {
  // The file's existence is the whole signal, so the descriptor is closed at once; file_ keeps the
  // device and inode numbers that remove() compares. Errors show the path as given, not the
  // absolute one.
  if (const std::error_code error = internal::open_output_file(path_, true, file_)) {
    throw_open_error(error, variable, "the premature-exit file", path);
  }
  ::close(std::exchange(file_.fd, -1));
}

void PrematureExitMarker::remove() noexcept {
  if (!file_.character_device) {
    internal::remove_if_still(path_, file_.device, file_.inode);
  }
}

// name_ is declared before path_ and so initialised first; path_ must be built from name_, because
// `path` has been moved from by then.
AtomicReportFile::AtomicReportFile(std::string path, std::string_view variable, Temporary temporary)
    : name_(std::move(path)), path_(internal::absolute_path(name_)) {
  constexpr std::string_view what = "the XML report";
  const internal::PathLook look = internal::look_at(path_);
  if (look.kind == internal::PathLook::Kind::refused) {
    throw_open_error(look.refusal, variable, what, name_);
  }
  if (look.kind == internal::PathLook::Kind::character_device) {
    internal::OutputFile file;
    if (const std::error_code error = internal::open_output_file(path_, false, file)) {
      throw_open_error(error, variable, what, name_);
    }
    if (file.character_device) {
      fd_ = file.fd;
      // With in_place_ set and no temporary name, commit() skips the rename and discard() has just
      // the descriptor to close.
      in_place_ = true;
      return;
    }
    // A regular file took the device's name meanwhile: it is replaced as
    // any other would be.
    ::close(file.fd);
  }

  if (temporary == Temporary::unnamed_where_possible) {
    fd_ = ::open(directory_of(path_).c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
    // These three errors are taken to mean that unnamed files are not available here, and the
    // named way below is tried. Others, such as a full disk or a missing permission, end the
    // construction. O_EXCL must stay out of the flags above: together with O_TMPFILE it would
    // forbid linking the file in later.
    if (fd_ < 0 && errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) {
      throw RunnerFileError(errno, "failed to create " + quoted_path(what, name_));
    }
    // Linked in through /proc at commit: without /proc, a named file.
    struct stat status {};
    if (fd_ >= 0 && (::fstat(fd_, &status) != 0 ||
                     ::access(("/proc/self/fd/" + std::to_string(fd_)).c_str(), F_OK) != 0)) {
      ::close(std::exchange(fd_, -1));
    }
    if (fd_ >= 0) {
      // temporary_ stays empty until link_unnamed(), so up to then closing the descriptor is
      // enough to make the file vanish.
      unnamed_ = true;
      device_ = status.st_dev;
      inode_ = status.st_ino;
      return;
    }
  }

  // Skipped when fd_ is already open. O_EXCL makes a taken name fail with EEXIST, which moves on
  // to the next number; after the loop temporary_ names the file that was opened.
  for (unsigned attempt = 0; fd_ < 0 && attempt < temporary_attempts; ++attempt) {
    temporary_ = temporary_beside(path_, attempt);
    fd_ = ::open(temporary_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
    if (fd_ < 0 && errno != EEXIST) {
      break;
    }
  }
  struct stat status {};
  if (fd_ < 0 || ::fstat(fd_, &status) != 0) {
    const int error = errno;
    // A constructor that throws gets no destructor call, so the descriptor and the name are given
    // up here. The unlink is tied to an open descriptor, because otherwise the name belongs to
    // someone else.
    if (fd_ >= 0) {
      ::close(std::exchange(fd_, -1));
      (void)::unlink(temporary_.c_str());
    }
    temporary_.clear();
    throw RunnerFileError(error, "failed to create " + quoted_path(what, name_));
  }
  device_ = status.st_dev;
  inode_ = status.st_ino;
  // Must follow fstat(), as the note identifies the file by these numbers.
  noted_ = platform::RemovedAtAbnormalEnd(temporary_, device_, inode_);
}

AtomicReportFile::~AtomicReportFile() {
  if (!committed_) {
    discard();
  }
}

void AtomicReportFile::write(std::string_view piece) {
  // Reached after discard() or commit(), both of which leave fd_ at -1.
  if (fd_ < 0) {
    throw RunnerFileError(EBADF, "failed to write " + quoted_path("the XML report", name_));
  }
  if (const int error = platform::write_all(fd_, piece); error != 0) {
    throw RunnerFileError(error, "failed to write " + quoted_path("the XML report", name_));
  }
}

void AtomicReportFile::link_unnamed() {
  const std::string descriptor = "/proc/self/fd/" + std::to_string(fd_);
  for (unsigned attempt = 0; attempt < temporary_attempts; ++attempt) {
    std::string name = temporary_beside(path_, attempt);
    // Noted first: the note removes only this very file, so it is harmless
    // while the name is still someone else's or nobody's.
    noted_ = platform::RemovedAtAbnormalEnd(name, device_, inode_);
    // AT_SYMLINK_FOLLOW links the file behind the /proc entry rather than the entry itself.
    // linkat() does not replace an existing name, so EEXIST leads to the next attempt.
    if (::linkat(AT_FDCWD, descriptor.c_str(), AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW) == 0) {
      temporary_ = std::move(name);
      return;
    }
    if (errno != EEXIST) {
      break;
    }
  }
  const int error = errno;
  noted_.release();
  throw RunnerFileError(error, "failed to write " + quoted_path("the XML report", name_));
}

void AtomicReportFile::commit() {
  // The error arrives as a value, so what discard() does to errno cannot change the report.
  const auto failed = [this](std::error_code error) {
    discard();
    throw RunnerFileError(error, "failed to write " + quoted_path("the XML report", name_));
  };
  if (fd_ < 0) {
    failed(std::error_code(EBADF, std::generic_category()));
  }
  // Must come before close(): the /proc entry used for linking exists while the descriptor is
  // open.
  if (unnamed_) {
    try {
      link_unnamed();
    } catch (const RunnerFileError&) {
      discard();
      throw;
    }
  }
  // A write error may surface as late as here, so the result is checked before the rename. fd_ is
  // already -1 by then, which keeps discard() from closing the number a second time.
  if (::close(std::exchange(fd_, -1)) != 0) {
    failed(std::error_code(errno, std::generic_category()));
  }
  if (!in_place_) {
    // Only an absent name or a regular file is replaced: whatever else took
    // the name during the run stays.
    const internal::PathLook look = internal::look_at(path_);
    if (look.kind != internal::PathLook::Kind::absent &&
        look.kind != internal::PathLook::Kind::regular) {
      failed(look.kind == internal::PathLook::Kind::refused
                 ? look.refusal
                 : std::error_code(internal::RefusedFile::other));
    }
    // Within one directory rename() replaces the name in a single step: a reader finds the earlier
    // file or the finished report, not a part of it.
    if (::rename(temporary_.c_str(), path_.c_str()) != 0) {
      failed(std::error_code(errno, std::generic_category()));
    }
    // Released after the rename, so that an abnormal end before it still removes the hidden file.
    noted_.release();
  }
  committed_ = true;
}

// Can run twice for one failed commit, first from commit() and then from the destructor; the
// cleared descriptor and name make the second pass skip both removals.
void AtomicReportFile::discard() noexcept {
  if (fd_ >= 0) {
    ::close(std::exchange(fd_, -1));
  }
  if (!temporary_.empty()) {
    internal::remove_if_still(temporary_, device_, inode_);
    temporary_.clear();
  }
  noted_.release();
}

// Both formatters are held by reference and must outlive this one.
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
  // Both results are taken before they are combined; calling the second inside the && would skip
  // its closing report whenever the first one failed.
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
