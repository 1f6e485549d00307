/*
 * Exercises the runner's files on a real file system, each test in a temporary directory of its
 * own. The report tests compare the file's contents and the directory listing, since a leftover
 * temporary file shows only in the listing. The failure cases check the action text, which has to
 * name the path the caller gave and not the temporary one.
 */
#include "harness/report_files.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "testing/temp_dir.hpp"

namespace quelt::harness {
namespace {

using quelt::testing::TempDir;

// A file that cannot be opened reads as the empty string.
std::string contents(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

void write_file(const std::string& path, const std::string& text) {
  // The unnamed stream is closed at the end of the statement, so the text is in the file before
  // the next check.
  std::ofstream(path, std::ios::binary) << text;
}

// Until commit the old report stays under the name and the new one grows in
// a hidden file beside it; a report that is never committed leaves nothing.
TEST(AtomicReportFile, ReplacesTheOldReportOnlyWhenCommitted) {
  const TempDir dir;
  const std::string path = dir.file("report.xml");
  write_file(path, "old");
  {
    AtomicReportFile file(path);
    file.write("<a>");
    file.write("</a>\n");
    EXPECT_EQ(contents(path), "old");
    // The old report and the temporary file beside it.
    EXPECT_EQ(dir.entries().size(), 2U);
    file.commit();
  }
  EXPECT_EQ(contents(path), "<a></a>\n");
  EXPECT_EQ(dir.entries(), std::vector<std::string>{"report.xml"});

  {
    AtomicReportFile abandoned(path);
    abandoned.write("<partial");
  }
  // Still alive during the checks below, so they see the effect of discard() and not of the
  // destructor.
  AtomicReportFile discarded(path);
  discarded.write("<partial");
  discarded.discard();
  EXPECT_EQ(contents(path), "<a></a>\n");
  EXPECT_EQ(dir.entries(), std::vector<std::string>{"report.xml"});
}

TEST(AtomicReportFile, FailuresNameTheReport) {
  const TempDir dir;
  try {
    AtomicReportFile file(dir.file("missing/report.xml"));
    ADD_FAILURE() << "created";
  } catch (const RunnerFileError& error) {
    EXPECT_EQ(error.action(),
              "failed to create the XML report '" + dir.file("missing/report.xml") + "'");
    EXPECT_EQ(error.code().value(), ENOENT);
  }
  const std::string directory = dir.file("taken");
  std::filesystem::create_directory(directory);
  // Construction succeeds because the temporary file is created beside the directory; only the
  // rename in commit() meets it and fails with EISDIR.
  AtomicReportFile file(directory);
  file.write("x");
  try {
    file.commit();
    ADD_FAILURE() << "committed over a directory";
  } catch (const RunnerFileError& error) {
    EXPECT_EQ(error.action(), "failed to write the XML report '" + directory + "'");
    EXPECT_EQ(error.code().value(), EISDIR);
  }
  // The object has not been destroyed yet, so the failed commit() itself must have removed the
  // temporary file.
  EXPECT_EQ(dir.entries(), std::vector<std::string>{"taken"});
}

TEST(TouchAndMarker, TouchKeepsContentsAndTheMarkerComesAndGoes) {
  const TempDir dir;
  const std::string status = dir.file("status");
  touch_file(status, "the shard status file");
  EXPECT_EQ(contents(status), "");
  write_file(status, "kept");
  touch_file(status, "the shard status file");
  EXPECT_EQ(contents(status), "kept");
  try {
    touch_file(dir.file("no/status"), "the shard status file");
    ADD_FAILURE() << "touched";
  } catch (const RunnerFileError& error) {
    EXPECT_EQ(error.action(),
              "failed to create the shard status file '" + dir.file("no/status") + "'");
  }

  const std::string path = dir.file("marker");
  // A marker left by an earlier run is truncated and taken over.
  write_file(path, "stale");
  PrematureExitMarker marker(path);
  EXPECT_EQ(contents(path), "");
  marker.remove();
  EXPECT_FALSE(std::filesystem::exists(path));
  marker.remove();  // already gone: nothing happens
}

}  // namespace
}  // namespace quelt::harness
