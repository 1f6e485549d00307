#include "quelt/harness/reports/report_files.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "quelt/platform/crash_report.hpp"
#include "testing/temp_dir.hpp"

namespace quelt::harness {
namespace {

using quelt::testing::TempDir;

std::string contents(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

void write_file(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

using Temporary = AtomicReportFile::Temporary;

// Whether `directory` can hold an unnamed file (O_TMPFILE).
bool holds_unnamed_files(const std::string& directory) {
  const int fd = ::open(directory.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
  if (fd < 0) {
    return false;
  }
  ::close(fd);
  return true;
}

std::string hidden_name(unsigned attempt = 0) {
  return ".report.xml." + std::to_string(::getpid()) +
         (attempt == 0 ? "" : "." + std::to_string(attempt)) + ".tmp";
}

// Until commit the old report stays under the name and the new one grows in
// a temporary file beside it, hidden or without a name; a report that is
// never committed leaves nothing.
TEST(AtomicReportFile, ReplacesTheOldReportOnlyWhenCommitted) {
  for (const Temporary temporary : {Temporary::unnamed_where_possible, Temporary::named}) {
    SCOPED_TRACE(temporary == Temporary::named ? "named" : "unnamed");
    const TempDir dir;
    const std::string path = dir.file("report.xml");
    const bool unnamed =
        temporary == Temporary::unnamed_where_possible && holds_unnamed_files(dir.path());
    write_file(path, "old");
    {
      AtomicReportFile file(path, "XML_OUTPUT_FILE", temporary);
      file.write("<a>");
      file.write("</a>\n");
      EXPECT_EQ(contents(path), "old");
      const std::vector<std::string> growing =
          unnamed ? std::vector<std::string>{"report.xml"}
                  : std::vector<std::string>{hidden_name(), "report.xml"};
      EXPECT_EQ(dir.entries(), growing);
      file.commit();
    }
    EXPECT_EQ(contents(path), "<a></a>\n");
    EXPECT_EQ(dir.entries(), std::vector<std::string>{"report.xml"});

    {
      AtomicReportFile abandoned(path, "XML_OUTPUT_FILE", temporary);
      abandoned.write("<partial");
    }
    AtomicReportFile discarded(path, "XML_OUTPUT_FILE", temporary);
    discarded.write("<partial");
    discarded.discard();
    EXPECT_EQ(contents(path), "<a></a>\n");
    EXPECT_EQ(dir.entries(), std::vector<std::string>{"report.xml"});
  }
}

// A hidden name already taken (left by an earlier process with the same
// number) is passed over, never emptied, replaced or removed.
TEST(AtomicReportFile, LeavesATakenHiddenNameAlone) {
  for (const Temporary temporary : {Temporary::unnamed_where_possible, Temporary::named}) {
    SCOPED_TRACE(temporary == Temporary::named ? "named" : "unnamed");
    const TempDir dir;
    const std::string path = dir.file("report.xml");
    write_file(dir.file(hidden_name()), "someone else's");
    AtomicReportFile file(path, "XML_OUTPUT_FILE", temporary);
    file.write("<a/>");
    file.commit();
    EXPECT_EQ(contents(path), "<a/>");
    EXPECT_EQ(contents(dir.file(hidden_name())), "someone else's");
    EXPECT_EQ(dir.entries(), (std::vector<std::string>{hidden_name(), "report.xml"}));
  }
}

TEST(AtomicReportFile, FailuresNameTheReport) {
  const TempDir dir;
  try {
    AtomicReportFile file(dir.file("missing/report.xml"), "XML_OUTPUT_FILE");
    ADD_FAILURE() << "created";
  } catch (const RunnerFileError& error) {
    EXPECT_EQ(error.action(),
              "failed to create the XML report '" + dir.file("missing/report.xml") + "'");
    EXPECT_EQ(error.code(), std::error_code(ENOENT, std::generic_category()));
  }

  const std::string directory = dir.file("taken");
  std::filesystem::create_directory(directory);
  try {
    AtomicReportFile file(directory, "XML_OUTPUT_FILE");
    ADD_FAILURE() << "created over a directory";
  } catch (const RunnerFileError& error) {
    // The system's own refusal of a directory, as an open for writing gets.
    EXPECT_EQ(error.action(), "failed to create the XML report '" + directory + "'");
    EXPECT_EQ(error.code(), std::error_code(EISDIR, std::generic_category()));
  }

  // What takes the name during the run stays, and so does nothing else.
  for (const Temporary temporary : {Temporary::unnamed_where_possible, Temporary::named}) {
    SCOPED_TRACE(temporary == Temporary::named ? "named" : "unnamed");
    const std::string path = dir.file("report.xml");
    AtomicReportFile file(path, "XML_OUTPUT_FILE", temporary);
    file.write("x");
    std::filesystem::create_directory(path);
    try {
      file.commit();
      ADD_FAILURE() << "committed over a directory";
    } catch (const RunnerFileError& error) {
      EXPECT_EQ(error.action(), "failed to write the XML report '" + path + "'");
      EXPECT_EQ(error.code(), std::error_code(EISDIR, std::generic_category()));
    }
    EXPECT_EQ(dir.entries(), (std::vector<std::string>{"report.xml", "taken"}));
    std::filesystem::remove(path);
  }
}

// Makes `directory` the working directory until the end of the scope.
class WorkingDirectoryScope {
 public:
  explicit WorkingDirectoryScope(const std::filesystem::path& directory)
      : previous_(std::filesystem::current_path()) {
    std::filesystem::current_path(directory);
  }
  WorkingDirectoryScope(const WorkingDirectoryScope&) = delete;
  WorkingDirectoryScope& operator=(const WorkingDirectoryScope&) = delete;
  ~WorkingDirectoryScope() {
    std::error_code ignored;
    std::filesystem::current_path(previous_, ignored);
  }

 private:
  std::filesystem::path previous_;
};

// A relative name is resolved when the file is made: the report is renamed
// into place and the marker removed there after the working directory has
// changed, while files of the same names in the new one stay as they are.
// Errors name the file as it was given.
TEST(RelativeNames, StayWithTheDirectoryTheFileWasMadeIn) {
  for (const Temporary temporary : {Temporary::unnamed_where_possible, Temporary::named}) {
    SCOPED_TRACE(temporary == Temporary::named ? "named" : "unnamed");
    const TempDir start;
    const TempDir moved;
    write_file(moved.file("marker"), "moved's own marker");
    write_file(moved.file("report.xml"), "moved's own report");
    {
      const WorkingDirectoryScope in_start(start.path());
      PrematureExitMarker marker("marker", "TEST_PREMATURE_EXIT_FILE");
      AtomicReportFile file("report.xml", "XML_OUTPUT_FILE", temporary);
      file.write("<a/>");
      const WorkingDirectoryScope in_moved(moved.path());
      file.commit();
      marker.remove();
    }
    EXPECT_EQ(start.entries(), std::vector<std::string>{"report.xml"});
    EXPECT_EQ(contents(start.file("report.xml")), "<a/>");
    EXPECT_EQ(moved.entries(), (std::vector<std::string>{"marker", "report.xml"}));
    EXPECT_EQ(contents(moved.file("marker")), "moved's own marker");
    EXPECT_EQ(contents(moved.file("report.xml")), "moved's own report");
  }

  const TempDir dir;
  const WorkingDirectoryScope in_dir(dir.path());
  try {
    AtomicReportFile file("missing/report.xml", "XML_OUTPUT_FILE");
    ADD_FAILURE() << "created";
  } catch (const RunnerFileError& error) {
    EXPECT_EQ(error.action(), "failed to create the XML report 'missing/report.xml'");
  }
  try {
    PrematureExitMarker marker("missing/marker", "TEST_PREMATURE_EXIT_FILE");
    ADD_FAILURE() << "created";
  } catch (const RunnerFileError& error) {
    EXPECT_EQ(error.action(), "failed to create the premature-exit file 'missing/marker'");
  }
}

// The named temporary file goes with the process when a crash or std::exit
// ends it, while a report is still being written.
TEST(AtomicReportFileDeathTest, AnAbnormalEndRemovesTheNamedTemporaryFile) {
  const TempDir crashed;
  EXPECT_EXIT(
      {
        platform::install_crash_report();
        AtomicReportFile file(crashed.file("report.xml"), "XML_OUTPUT_FILE", Temporary::named);
        file.write("<partial");
        std::abort();
      },
      ::testing::KilledBySignal(SIGABRT), "");
  EXPECT_EQ(crashed.entries(), std::vector<std::string>{});

  const TempDir exited;
  EXPECT_EXIT(
      {
        AtomicReportFile file(exited.file("report.xml"), "XML_OUTPUT_FILE", Temporary::named);
        file.write("<partial");
        std::exit(3);
      },
      ::testing::ExitedWithCode(3), "");
  EXPECT_EQ(exited.entries(), std::vector<std::string>{});
}

TEST(TouchAndMarker, TouchKeepsContentsAndTheMarkerComesAndGoes) {
  const TempDir dir;
  const std::string status = dir.file("status");
  touch_file(status, "the shard status file", "TEST_SHARD_STATUS_FILE");
  EXPECT_EQ(contents(status), "");
  write_file(status, "kept");
  touch_file(status, "the shard status file", "TEST_SHARD_STATUS_FILE");
  EXPECT_EQ(contents(status), "kept");
  try {
    touch_file(dir.file("no/status"), "the shard status file", "TEST_SHARD_STATUS_FILE");
    ADD_FAILURE() << "touched";
  } catch (const RunnerFileError& error) {
    EXPECT_EQ(error.action(),
              "failed to create the shard status file '" + dir.file("no/status") + "'");
  }

  const std::string path = dir.file("marker");
  write_file(path, "stale");
  PrematureExitMarker marker(path, "TEST_PREMATURE_EXIT_FILE");
  EXPECT_EQ(contents(path), "");
  marker.remove();
  EXPECT_FALSE(std::filesystem::exists(path));
  marker.remove();  // already gone: nothing happens
}

// Only the file that the marker made goes: one that took its name since
// stays.
TEST(TouchAndMarker, AReplacedMarkerStays) {
  const TempDir dir;
  const std::string path = dir.file("marker");
  PrematureExitMarker marker(path, "TEST_PREMATURE_EXIT_FILE");
  write_file(dir.file("other"), "another file");
  std::filesystem::rename(dir.file("other"), path);
  marker.remove();
  EXPECT_EQ(contents(path), "another file");
}

}  // namespace
}  // namespace quelt::harness
