// End-to-end runs under the variables that test runners and CI systems set:
// shards of a 100-test fixture, the shard status file, the premature-exit
// marker left by a crash or a kill, and the JUnit copy written to
// XML_OUTPUT_FILE; what these files and --logfile's accept (a regular
// file or a character device) and refuse, and that a test that changes the
// working directory moves none of them; and the runner's filter variable.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "testing/golden.hpp"
#include "testing/process_runner.hpp"
#include "testing/temp_dir.hpp"

namespace {

using quelt::testing::TempDir;

using quelt::testing::ProcessOptions;
using quelt::testing::ProcessResult;
using quelt::testing::read_file;

using Environment = std::vector<std::pair<std::string, std::optional<std::string>>>;

// The variables of this front end and of test runners, all unset, so that
// the environment the tests themselves run in changes nothing.
const char* const front_end_variables[] = {"QUELT_TEST_NOCAPTURE",
                                           "QUELT_TEST_SHUFFLE",
                                           "QUELT_TEST_SHUFFLE_SEED",
                                           "QUELT_BACKTRACE",
                                           "QUELT_TEST_TIME_UNIT",
                                           "TERM",
                                           "TEST_TOTAL_SHARDS",
                                           "TEST_SHARD_INDEX",
                                           "GTEST_TOTAL_SHARDS",
                                           "GTEST_SHARD_INDEX",
                                           "TEST_SHARD_STATUS_FILE",
                                           "TEST_PREMATURE_EXIT_FILE",
                                           "XML_OUTPUT_FILE",
                                           "TESTBRIDGE_TEST_ONLY",
                                           "TESTBRIDGE_TEST_RUNNER_FAIL_FAST",
                                           "NO_COLOR"};

ProcessResult run(const std::string& fixture, const std::vector<std::string>& arguments,
                  const Environment& env = {},
                  std::chrono::milliseconds timeout = std::chrono::milliseconds(120000),
                  const std::optional<std::string>& working_directory = std::nullopt) {
  ProcessOptions options;
  options.path = fixture;
  options.working_directory = working_directory;
  options.argv = std::vector<std::string>{"fixture"};
  options.argv->insert(options.argv->end(), arguments.begin(), arguments.end());
  for (const char* name : front_end_variables) {
    options.env.emplace_back(name, std::nullopt);
  }
  options.env.emplace_back("QUELT_ALLOW_UNSTABLE", "1");
  options.env.emplace_back("QUELT_TEST_THREADS", "2");
  options.env.insert(options.env.end(), env.begin(), env.end());
  options.timeout = timeout;
  return quelt::testing::run_process(options);
}

void write_file(const std::string& path, const std::string& contents) {
  std::ofstream(path, std::ios::binary) << contents;
}

// The names of the tests a pretty report shows a result for (or a listing
// lists), each once.
std::vector<std::string> reported_names(const std::string& out) {
  static const std::regex result_line(R"(test (\S+) \.\.\. .*)");
  static const std::regex listed_line(R"((\S+): test)");
  std::vector<std::string> names;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    std::smatch match;
    if (std::regex_match(line, match, result_line) || std::regex_match(line, match, listed_line)) {
      names.push_back(match[1]);
    }
  }
  return names;
}

std::optional<std::size_t> filtered_out_count(const std::string& out) {
  std::smatch match;
  if (!std::regex_search(out, match, std::regex(R"((\d+) filtered out;)"))) {
    return std::nullopt;
  }
  return std::stoul(match[1]);
}

std::string many_name(std::size_t i) {
  std::string digits = std::to_string(i);
  return "tests::t" + std::string(3 - digits.size(), '0') + digits;
}

// Every shard 0..k-1 of a selection, run and listed: each holds exactly the
// selected tests whose position in name order leaves its index modulo k, so
// the shards are pairwise disjoint and together make the selection, with or
// without a shuffle seed; the rest counts as filtered out.
TEST(Sharding, ShardsPartitionTheSelectionWhateverTheSeed) {
  std::vector<std::string> all;
  for (std::size_t i = 0; i < 100; ++i) {
    all.push_back(many_name(i));
  }
  std::vector<std::string> fifties(all.begin() + 50, all.begin() + 60);  // "t05"

  struct Case {
    const char* label;
    Environment selection;  // how the selection is made
    std::vector<std::string> arguments;
    std::vector<std::string> selected;  // in name order
    std::optional<std::string> seed;
    bool gtest_names;  // the GTEST_ aliases instead of the TEST_ variables
  };
  const Case cases[] = {
      {"all", {}, {}, all, std::nullopt, false},
      {"all, seed 1", {}, {}, all, "1", false},
      {"all, seed 42, aliases", {}, {}, all, "42", true},
      {"runner filter", {{"TESTBRIDGE_TEST_ONLY", "t05"}}, {}, fifties, std::nullopt, false},
      {"command-line filter, seed 7, aliases", {}, {"t05"}, fifties, "7", true},
  };
  for (const Case& c : cases) {
    for (const std::size_t total : {1U, 2U, 3U, 7U}) {
      std::multiset<std::string> seen;
      for (std::size_t index = 0; index < total; ++index) {
        SCOPED_TRACE(std::string(c.label) + ", shard " + std::to_string(index) + " of " +
                     std::to_string(total));
        Environment env = c.selection;
        env.emplace_back(c.gtest_names ? "GTEST_TOTAL_SHARDS" : "TEST_TOTAL_SHARDS",
                         std::to_string(total));
        env.emplace_back(c.gtest_names ? "GTEST_SHARD_INDEX" : "TEST_SHARD_INDEX",
                         std::to_string(index));
        std::vector<std::string> arguments = c.arguments;
        if (c.seed) {
          arguments.insert(arguments.end(), {"-Z", "unstable-options", "--shuffle-seed", *c.seed});
        }
        std::set<std::string> expected;
        for (std::size_t rank = index; rank < c.selected.size(); rank += total) {
          expected.insert(c.selected[rank]);
        }

        const ProcessResult result = run(QUELT_FIXTURE_MANY, arguments, env);
        const std::vector<std::string> names = reported_names(result.out);
        EXPECT_EQ(std::set<std::string>(names.begin(), names.end()), expected) << result;
        EXPECT_EQ(names.size(), expected.size()) << result;
        EXPECT_EQ(filtered_out_count(result.out), 100 - expected.size()) << result;
        // tests::t094 fails, so only its shard fails.
        EXPECT_TRUE(result.exited_with(expected.count("tests::t094") != 0 ? 101 : 0)) << result;
        seen.insert(names.begin(), names.end());

        if (!c.seed) {
          std::vector<std::string> list_arguments = arguments;
          list_arguments.push_back("--list");
          const ProcessResult listed = run(QUELT_FIXTURE_MANY, list_arguments, env);
          EXPECT_EQ(reported_names(listed.out),
                    std::vector<std::string>(expected.begin(), expected.end()))
              << listed;
          EXPECT_TRUE(listed.exited_with(0)) << listed;
        }
      }
      SCOPED_TRACE(std::string(c.label) + ", " + std::to_string(total) + " shards");
      // Disjoint: no test ran in two shards; together: the whole selection.
      for (const std::string& name : seen) {
        EXPECT_EQ(seen.count(name), 1U) << name;
      }
      EXPECT_EQ(std::set<std::string>(seen.begin(), seen.end()),
                std::set<std::string>(c.selected.begin(), c.selected.end()));
    }
  }
}

TEST(Sharding, BadShardVariablesEndWithAnErrorLine) {
  struct Case {
    Environment env;
    std::vector<std::string> arguments;
    std::string err;
  };
  const Case cases[] = {
      {{{"TEST_TOTAL_SHARDS", "abc"}, {"TEST_SHARD_INDEX", "0"}},
       {},
       "error: TEST_TOTAL_SHARDS must be a number > 0, was `abc` (error: invalid digit found in "
       "string)\n"},
      {{{"TEST_TOTAL_SHARDS", ""}, {"TEST_SHARD_INDEX", "0"}},
       {"--list"},
       "error: TEST_TOTAL_SHARDS must be a number > 0, was `` (error: cannot parse integer from "
       "empty string)\n"},
      {{{"TEST_TOTAL_SHARDS", "0"}, {"TEST_SHARD_INDEX", "0"}},
       {},
       "error: TEST_TOTAL_SHARDS must not be 0\n"},
      {{{"TEST_TOTAL_SHARDS", "3"}, {"TEST_SHARD_INDEX", "3"}},
       {},
       "error: TEST_SHARD_INDEX (3) must be less than TEST_TOTAL_SHARDS (3)\n"},
      {{{"GTEST_TOTAL_SHARDS", "2"}, {"GTEST_SHARD_INDEX", "-1"}},
       {},
       "error: GTEST_SHARD_INDEX must be a number, was `-1` (error: invalid digit found in "
       "string)\n"},
      {{{"TEST_TOTAL_SHARDS", "2"}},
       {},
       "error: TEST_TOTAL_SHARDS is set without TEST_SHARD_INDEX\n"},
      {{{"GTEST_SHARD_INDEX", "1"}},
       {},
       "error: GTEST_SHARD_INDEX is set without TEST_TOTAL_SHARDS\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.err);
    const ProcessResult result = run(QUELT_FIXTURE_MANY, c.arguments, c.env);
    EXPECT_EQ(result.err, c.err);
    EXPECT_EQ(result.out, "");
    EXPECT_TRUE(result.exited_with(101)) << result;
  }
}

// The marker exists from the start of a run until its normal end: a run
// that passes, fails or lists removes it; a test that aborts the process
// or a kill leaves it (created afresh: the stale text is gone).
TEST(RunnerFiles, PrematureExitMarkerStaysOnlyWhenTheRunDoesNotEnd) {
  struct Case {
    const char* label;
    std::vector<std::string> arguments;
    bool stays;
    std::optional<int> status;  // absent: killed by a signal
  };
  const Case cases[] = {
      {"passes", {"tests::passes"}, false, 0},
      {"fails", {"tests::"}, false, 101},
      {"lists", {"--list"}, false, 0},
      {"aborts", {"--exact", "process::aborts"}, true, std::nullopt},
      {"killed", {"--exact", "process::hangs"}, true, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const TempDir dir;
    const std::string marker = dir.file("premature-exit");
    const std::string status_file = dir.file("shard-status");
    write_file(marker, "stale");
    const ProcessResult result =
        run(QUELT_FIXTURE_RUNNER_FILES, c.arguments,
            {{"TEST_PREMATURE_EXIT_FILE", marker}, {"TEST_SHARD_STATUS_FILE", status_file}},
            std::chrono::milliseconds(c.stays ? 3000 : 120000));
    if (c.status) {
      EXPECT_TRUE(result.exited_with(*c.status)) << result;
    } else {
      EXPECT_FALSE(result.exited_with(0) || result.exited_with(101)) << result;
    }
    if (std::string(c.label) == "killed") {
      EXPECT_TRUE(result.killed_by(SIGKILL)) << result;
    }
    EXPECT_EQ(std::filesystem::exists(marker), c.stays);
    if (c.stays) {
      EXPECT_EQ(read_file(marker), "");
    }
    EXPECT_TRUE(std::filesystem::exists(status_file));
  }
}

std::string masked(const std::string& text) {
  const std::string out =
      std::regex_replace(text, std::regex(R"(' \(\d+\) panicked)"), "' (TID) panicked");
  return std::regex_replace(out, std::regex(R"(finished in \d+\.\d\ds)"), "finished in <T>s");
}

// The four files that a runner or the command line names, and how a run is
// pointed at one.
struct RunnerFile {
  std::string name;       // the variable, or the option
  std::string what;       // as the error of a file that cannot be created names it
  std::string err_start;  // what standard error holds before any error line
};
const RunnerFile runner_files[] = {
    {"TEST_PREMATURE_EXIT_FILE", "the premature-exit file", ""},
    {"TEST_SHARD_STATUS_FILE", "the shard status file", ""},
    {"XML_OUTPUT_FILE", "the XML report", ""},
    {"--logfile", "log file", "warning: `--logfile` is deprecated"},
};

ProcessResult run_with_file(const RunnerFile& file, const std::string& path,
                            std::vector<std::string> arguments,
                            std::chrono::milliseconds timeout = std::chrono::milliseconds(120000)) {
  Environment env;
  if (file.name.starts_with("--")) {
    arguments.insert(arguments.begin(), {file.name, path});
  } else {
    env.emplace_back(file.name, path);
  }
  return run(QUELT_FIXTURE_RUNNER_FILES, arguments, env, timeout);
}

// The names of the entries of `directory`, sorted.
std::vector<std::string> entries_in(const std::string& directory) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(directory)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

std::filesystem::file_type type_of(const std::string& path) {
  return std::filesystem::symlink_status(path).type();
}

// Whatever the name holds, if it is not a regular file or a character
// device, the run ends before any test starts, with an error line that
// names the variable, the path and what it holds (for a directory, which
// the system refuses to open for writing itself, the line of a file that
// cannot be created, with the system's error), and status 101; and what
// the name holds (and a link's target) is as it was.
// A FIFO is never opened, so the run cannot block on it. A missing
// directory is the error of a file that cannot be created. (The log file is
// written through links: LogFileIsWrittenThroughSymbolicLinks.)
TEST(RunnerFiles, AnythingButARegularFileOrADeviceEndsTheRunBeforeItStarts) {
  struct Case {
    const char* label;
    const char* name;                // in the temporary directory
    std::string holds;               // the error's end for what the name holds
    std::vector<std::string> files;  // the directory's entries, before and after
    bool system_error = false;       // the system refuses it, not the run
  };
  const Case cases[] = {
      {"link to a file", "link", "a symbolic link, not a regular file", {"link", "target"}},
      {"link to nothing", "dangling", "a symbolic link, not a regular file", {"dangling"}},
      {"directory", "directory", "Is a directory (os error 21)", {"directory"}, true},
      {"FIFO", "fifo", "a FIFO, not a regular file", {"fifo"}},
      {"missing directory", "missing/file", "", {}},
  };
  for (const RunnerFile& file : runner_files) {
    for (const Case& c : cases) {
      const bool is_link = std::string(c.name) == "link" || std::string(c.name) == "dangling";
      if (is_link && file.name == "--logfile") {
        continue;
      }
      SCOPED_TRACE(file.name + ", " + c.label);
      const TempDir dir;
      const std::string path = dir.file(c.name);
      const std::string target = dir.file("target");
      if (std::string(c.name) == "link") {
        write_file(target, "the target's own bytes");
        std::filesystem::create_symlink(target, path);
      } else if (std::string(c.name) == "dangling") {
        std::filesystem::create_symlink(dir.file("nowhere"), path);
      } else if (std::string(c.name) == "directory") {
        std::filesystem::create_directory(path);
      } else if (std::string(c.name) == "fifo") {
        ASSERT_EQ(::mkfifo(path.c_str(), 0666), 0) << std::strerror(errno);
      }
      const std::string cannot_create = "error: failed to create " + file.what + " '" + path + "': ";
      const std::string err =
          c.holds.empty()  ? cannot_create + "No such file or directory (os error 2)\n"
          : c.system_error ? cannot_create + c.holds + "\n"
                           : "error: " + file.name + " names '" + path + "': " + c.holds + "\n";

      const ProcessResult result =
          run_with_file(file, path, {"tests::"}, std::chrono::milliseconds(20000));
      EXPECT_FALSE(result.timed_out) << result;
      EXPECT_EQ(result.err, file.err_start + err);
      EXPECT_EQ(result.out, "");
      EXPECT_TRUE(result.exited_with(101)) << result;

      EXPECT_EQ(dir.entries(), c.files);
      if (std::string(c.name) == "link") {
        EXPECT_EQ(type_of(path), std::filesystem::file_type::symlink);
        EXPECT_EQ(read_file(target), "the target's own bytes");
      } else if (std::string(c.name) == "directory") {
        EXPECT_TRUE(std::filesystem::is_empty(path));
      } else if (std::string(c.name) == "fifo") {
        EXPECT_EQ(type_of(path), std::filesystem::file_type::fifo);
      }
    }
  }
}

// A character device, named directly or through a symbolic link, is written
// where it is: the run goes as without the file, and afterwards the node is
// still there, still the same device, with the link still pointing at it and
// nothing new beside them (no temporary file, no replacement). The node is a
// private one with the numbers of /dev/null.
TEST(RunnerFiles, ACharacterDeviceIsWrittenInPlace) {
  const dev_t null_device = makedev(1, 3);
  const TempDir dir;
  const std::string node = dir.file("null");
  if (::mknod(node.c_str(), S_IFCHR | 0666, null_device) != 0) {
    if (errno == EPERM) {
      GTEST_SKIP() << "mknod is not permitted here: " << std::strerror(errno);
    }
    FAIL() << "mknod " << node << ": " << std::strerror(errno);
  }
  if (const int fd = ::open(node.c_str(), O_WRONLY | O_CLOEXEC); fd >= 0) {
    ::close(fd);
  } else if (errno == EACCES) {
    GTEST_SKIP() << "device nodes cannot be opened here (a nodev mount?)";
  }
  const std::string link = dir.file("link");
  std::filesystem::create_symlink(node, link);
  const ProcessResult plain = run(QUELT_FIXTURE_RUNNER_FILES, {"tests::passes"});

  for (const RunnerFile& file : runner_files) {
    for (const std::string& path : {node, link}) {
      SCOPED_TRACE(file.name + " " + path);
      const ProcessResult result = run_with_file(file, path, {"tests::passes"});
      EXPECT_EQ(result.err, file.err_start);
      EXPECT_EQ(masked(result.out), masked(plain.out));
      EXPECT_TRUE(result.exited_with(0)) << result;

      EXPECT_EQ(dir.entries(), (std::vector<std::string>{"link", "null"}));
      EXPECT_EQ(type_of(link), std::filesystem::file_type::symlink);
      EXPECT_EQ(std::filesystem::read_symlink(link), node);
      struct stat status {};
      ASSERT_EQ(::lstat(node.c_str(), &status), 0) << std::strerror(errno);
      EXPECT_TRUE(S_ISCHR(status.st_mode));
      EXPECT_EQ(status.st_rdev, null_device);
    }
  }
}

// The log file is a path the user chose, and is written as a shell's
// redirection would write it: through symbolic links, the file at their
// end emptied first, or created when the last link leads nowhere; the links
// stay. Where they lead to anything but a regular file or a device, the run
// ends as for that file named directly.
TEST(RunnerFiles, LogFileIsWrittenThroughSymbolicLinks) {
  struct Case {
    const char* label;
    const char* target;                // what the link leads to, "" for nothing
    bool through_second_link;          // log -> second -> target
    std::optional<std::string> holds;  // the error's end, when the run is refused
  };
  const Case cases[] = {
      {"link to a file", "file", false, std::nullopt},
      {"link to a link to a file", "file", true, std::nullopt},
      {"link to nothing", "", false, std::nullopt},
      {"link to a link to nothing", "", true, std::nullopt},
      {"link to a directory", "directory", false, "Is a directory (os error 21)"},
      {"link to a FIFO", "fifo", false, "a FIFO, not a regular file"},
  };
  const std::string warning = "warning: `--logfile` is deprecated";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const TempDir dir;
    const std::string target = dir.file("target");
    const std::string log = dir.file("log");
    const std::string kind = c.target;
    if (kind == "file") {
      write_file(target, "an older and much longer log than this run writes\n");
    } else if (kind == "directory") {
      std::filesystem::create_directory(target);
    } else if (kind == "fifo") {
      ASSERT_EQ(::mkfifo(target.c_str(), 0666), 0) << std::strerror(errno);
    }
    if (c.through_second_link) {
      std::filesystem::create_symlink(target, dir.file("second"));
      std::filesystem::create_symlink(dir.file("second"), log);
    } else {
      std::filesystem::create_symlink(target, log);
    }

    const ProcessResult result =
        run(QUELT_FIXTURE_RUNNER_FILES, {"--logfile", log, "tests::passes"}, {},
            std::chrono::milliseconds(20000));
    EXPECT_FALSE(result.timed_out) << result;
    if (c.holds) {
      // The system refuses a directory itself: its error is that of a file
      // that cannot be created.
      const std::string what =
          kind == "directory" ? "failed to create log file '" : "--logfile names '";
      EXPECT_EQ(result.err, warning + "error: " + what + log + "': " + *c.holds + "\n");
      EXPECT_EQ(result.out, "");
      EXPECT_TRUE(result.exited_with(101)) << result;
    } else {
      EXPECT_EQ(result.err, warning);
      EXPECT_TRUE(result.exited_with(0)) << result;
      EXPECT_EQ(reported_names(result.out), std::vector<std::string>{"tests::passes"});
      EXPECT_EQ(type_of(target), std::filesystem::file_type::regular);
      EXPECT_EQ(read_file(target), "ok tests::passes\n");
    }
    EXPECT_EQ(type_of(log), std::filesystem::file_type::symlink);
    EXPECT_EQ(std::filesystem::read_symlink(log),
              c.through_second_link ? dir.file("second") : target);
    if (kind == "directory") {
      EXPECT_TRUE(std::filesystem::is_empty(target));
    }
  }
}

void expect_schema_valid(const std::string& document) {
  ProcessOptions options;
  options.path = "/usr/bin/xmllint";
  options.argv =
      std::vector<std::string>{"xmllint", "--noout", "--schema", QUELT_JUNIT_SCHEMA, "-"};
  options.stdin_data = document;
  const ProcessResult result = quelt::testing::run_process(options);
  EXPECT_TRUE(result.exited_with(0)) << result;
}

// The file holds the document that --format junit prints, whatever format
// the run's own report has, which the variable leaves as it is; nothing
// else appears beside the file.
TEST(XmlOutputFile, HoldsTheJunitReportOfTheRun) {
  const std::vector<std::string> junit = {
      "-Z", "unstable-options", "--format", "junit", "--test-threads", "1", "tests::"};
  const ProcessResult reference = run(QUELT_FIXTURE_RUNNER_FILES, junit);
  ASSERT_TRUE(reference.exited_with(101)) << reference;
  ASSERT_NE(reference.out.find("<testsuites>"), std::string::npos) << reference;
  expect_schema_valid(reference.out);

  const std::vector<std::string> formats[] = {
      {"--test-threads", "1", "tests::"},
      {"-q", "--test-threads", "1", "tests::"},
      junit,
  };
  for (const std::vector<std::string>& arguments : formats) {
    SCOPED_TRACE(arguments.front());
    const TempDir dir;
    const std::string path = dir.file("report.xml");
    const ProcessResult without = run(QUELT_FIXTURE_RUNNER_FILES, arguments);
    const ProcessResult result =
        run(QUELT_FIXTURE_RUNNER_FILES, arguments, {{"XML_OUTPUT_FILE", path}});
    EXPECT_TRUE(result.exited_with(101)) << result;
    EXPECT_EQ(masked(result.out), masked(without.out));
    EXPECT_EQ(masked(read_file(path)), masked(reference.out));
    EXPECT_EQ(dir.entries(), std::vector<std::string>{"report.xml"});
  }
}

// A crash while the report is being written leaves no partial report and no
// hidden temporary file beside it.
TEST(XmlOutputFile, ACrashLeavesNoTemporaryFile) {
  const TempDir dir;
  const ProcessResult result = run(QUELT_FIXTURE_RUNNER_FILES, {"--exact", "process::aborts"},
                                   {{"XML_OUTPUT_FILE", dir.file("report.xml")}});
  EXPECT_TRUE(result.killed_by(SIGABRT)) << result;
  EXPECT_EQ(dir.entries(), std::vector<std::string>{});
}

// A test that changes the working directory moves nothing of the run: the
// files named relatively are created, written, renamed into place and
// removed where the names led when the run started. The directory the test
// moves to holds files of the same names, which stay as they are, and
// nothing new appears there. The XML report is the one that a run printing
// it in the JUnit format gives.
TEST(RunnerFiles, ATestThatChangesTheWorkingDirectoryMovesNoFileOfTheRun) {
  const std::vector<std::string> tests = {"--test-threads", "1", "directory::changes",
                                          "tests::passes"};
  const TempDir reference_dir;
  std::vector<std::string> junit = {"-Z", "unstable-options", "--format", "junit"};
  junit.insert(junit.end(), tests.begin(), tests.end());
  const ProcessResult reference =
      run(QUELT_FIXTURE_RUNNER_FILES, junit, {{"QUELT_FIXTURE_MOVE_TO", reference_dir.file(".")}});
  ASSERT_TRUE(reference.exited_with(0)) << reference;

  // The directory part of every name: none, a subdirectory, one through ".".
  for (const std::string prefix : {"", "out/", "./out/"}) {
    SCOPED_TRACE("names '" + prefix + "...'");
    const TempDir dir;
    const std::string start = dir.file("start");
    const std::string moved = dir.file("moved");
    for (const std::string& directory : {start, moved}) {
      std::filesystem::create_directories(directory + "/" + prefix);
    }
    const std::vector<std::string> names = {"marker", "report.xml", "run.log", "status"};
    for (const std::string& name : names) {
      write_file(moved + "/" + prefix + name, "the moved-to directory's own " + name);
    }

    std::vector<std::string> arguments = {"--logfile", prefix + "run.log"};
    arguments.insert(arguments.end(), tests.begin(), tests.end());
    const ProcessResult result = run(QUELT_FIXTURE_RUNNER_FILES, arguments,
                                     {{"XML_OUTPUT_FILE", prefix + "report.xml"},
                                      {"TEST_PREMATURE_EXIT_FILE", prefix + "marker"},
                                      {"TEST_SHARD_STATUS_FILE", prefix + "status"},
                                      {"QUELT_FIXTURE_MOVE_TO", moved}},
                                     std::chrono::milliseconds(120000), start);
    EXPECT_EQ(result.err, "warning: `--logfile` is deprecated");
    EXPECT_TRUE(result.exited_with(0)) << result;
    EXPECT_EQ(reported_names(result.out),
              (std::vector<std::string>{"directory::changes", "tests::passes"}));

    const std::string started_in = start + "/" + prefix;
    EXPECT_EQ(entries_in(started_in),
              (std::vector<std::string>{"report.xml", "run.log", "status"}));
    const std::string report = read_file(started_in + "report.xml");
    EXPECT_EQ(masked(report), masked(reference.out));
    expect_schema_valid(report);
    EXPECT_EQ(read_file(started_in + "run.log"), "ok directory::changes\nok tests::passes\n");
    EXPECT_EQ(read_file(started_in + "status"), "");

    EXPECT_EQ(entries_in(moved + "/" + prefix), names);
    for (const std::string& name : names) {
      EXPECT_EQ(read_file(moved + "/" + prefix + name), "the moved-to directory's own " + name);
    }
  }
}

// Errors name a relative file as it was given, not as the run resolved it.
TEST(RunnerFiles, ErrorsNameARelativeFileAsGiven) {
  const TempDir dir;
  for (const RunnerFile& file : runner_files) {
    SCOPED_TRACE(file.name);
    Environment env;
    std::vector<std::string> arguments = {"tests::passes"};
    if (file.name.starts_with("--")) {
      arguments.insert(arguments.begin(), {file.name, "missing/file"});
    } else {
      env.emplace_back(file.name, "missing/file");
    }
    const ProcessResult result = run(QUELT_FIXTURE_RUNNER_FILES, arguments, env,
                                     std::chrono::milliseconds(120000), dir.path().string());
    EXPECT_EQ(result.err, file.err_start + "error: failed to create " + file.what +
                              " 'missing/file': No such file or directory (os error 2)\n");
    EXPECT_EQ(result.out, "");
    EXPECT_TRUE(result.exited_with(101)) << result;
  }
}

// The runner's filter is read as text, like a filter on the command line:
// bytes that are not UTF-8 end the run and the listing with an error line
// before anything else, rather than select every test. A filter on the
// command line leaves the variable unread.
TEST(RunnerFilter, BytesThatAreNotTextEndTheRun) {
  const Environment bad = {{"TESTBRIDGE_TEST_ONLY", "tests::\xFF"}};
  for (const std::vector<std::string>& arguments :
       {std::vector<std::string>{}, std::vector<std::string>{"--list"}}) {
    SCOPED_TRACE(arguments.empty() ? "run" : "list");
    const ProcessResult result = run(QUELT_FIXTURE_MANY, arguments, bad);
    EXPECT_EQ(result.err,
              "error: TESTBRIDGE_TEST_ONLY is not valid UTF-8 text and cannot be read as a "
              "filter\n");
    EXPECT_EQ(result.out, "");
    EXPECT_TRUE(result.exited_with(101)) << result;
  }

  const ProcessResult result = run(QUELT_FIXTURE_MANY, {"--exact", many_name(7)}, bad);
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(reported_names(result.out), std::vector<std::string>{many_name(7)});
  EXPECT_TRUE(result.exited_with(0)) << result;
}

}  // namespace
