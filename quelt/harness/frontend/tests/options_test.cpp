/*
 * Checks how a command line and a set of environment variables turn into run settings, an error
 * text or the printed help. The helpers at the top feed the parser a program name, arguments and a
 * map in place of the process environment, then unwrap the outcome. The tests follow the parser's
 * stages: the option table and the help rendered from it, the scan that splits arguments into
 * options and filters, the derivation of settings, and last the variables set by test runners. An
 * error of an earlier stage hides those of later ones, so many cases hold two faults and pin down
 * which is reported.
 */
#include "quelt/harness/frontend/options.hpp"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "quelt/harness/reports/console_report.hpp"
#include "quelt/platform/output_capture.hpp"
#include "quelt/platform/panic.hpp"

namespace quelt::harness {
namespace {

// Gathers the written pieces in one string, so a test can compare the help text or see from an
// empty string that nothing was written.
class StringTarget final : public OutputTarget {
 public:
  void write(std::string_view piece) override { text.append(piece); }
  std::string text;
};

// Throws on each write, beginning with the first, so the path from a failing output to the parse
// outcome can be tested without a real broken pipe.
class FailingTarget final : public OutputTarget {
 public:
  void write(std::string_view /*piece*/) override {
    throw std::system_error(EPIPE, std::generic_category(), "write");
  }
};

using Environment = std::map<std::string, std::string>;

// The returned function owns its copy of the map, so it may outlive the argument. A name missing
// from the map gives nullopt and a variable set to nothing gives an empty string. The tests rely
// on that difference: an empty QUELT_TEST_NOCAPTURE turns capture off, an absent one does not.
EnvironmentReader reader(Environment environment) {
  return
      [environment = std::move(environment)](std::string_view name) -> std::optional<std::string> {
        // The map compares plain strings and has no lookup by string_view, so the name is copied
        // into a key first.
        const auto found = environment.find(std::string(name));
        if (found == environment.end()) {
          return std::nullopt;
        }
        return found->second;
      };
}

// Permits -Z unstable-options. With an empty environment the same option ends in "the option `Z`
// is only accepted on the nightly compiler".
const Environment unstable{{"QUELT_ALLOW_UNSTABLE", "1"}};

// Puts a program name in front, because the parser does not treat the first element as an option
// or a filter: command({"amp"}) is {"prog", "amp"} and gives the single filter "amp".
std::vector<std::string> command(const std::vector<std::string>& rest) {
  std::vector<std::string> arguments{"prog"};
  arguments.insert(arguments.end(), rest.begin(), rest.end());
  return arguments;
}

// Drops any help text that is written. Tests that look at the help call parse_arguments with a
// target of their own.
ParseOutcome parse(const std::vector<std::string>& arguments, const Environment& environment = {}) {
  StringTarget help;
  return parse_arguments(arguments, reader(environment), help);
}

// Gives a marker text for settings and for shown help alike, so a comparison with an expected
// error fails with a readable message where std::get would throw.
std::string error_of(const ParseOutcome& outcome) {
  const auto* error = std::get_if<ArgumentError>(&outcome);
  return error == nullptr ? "<no error>" : error->text;
}

// ADD_FAILURE does not end the test, so the caller carries on with default settings after a wrong
// outcome. The result is a copy because callers pass a temporary outcome that is gone after the
// statement.
RunSettings settings_of(const ParseOutcome& outcome) {
  const auto* settings = std::get_if<RunSettings>(&outcome);
  if (settings == nullptr) {
    ADD_FAILURE() << "no settings: " << error_of(outcome);
    return {};
  }
  return *settings;
}

// The order matters beyond this list, since the help prints its entries from the same table. A new
// option has to be added here at its place in the table.
TEST(OptionTable, HasTheShownOptionsInOrder) {
  std::vector<std::string> names;
  for (const OptionEntry& entry : option_table()) {
    // An entry without a long name is listed by its short one, which is how "Z" gets into the
    // expected names.
    names.emplace_back(entry.long_name.empty() ? entry.short_name : entry.long_name);
  }
  EXPECT_EQ(names, (std::vector<std::string>{"include-ignored",
                                             "ignored",
                                             "force-run-in-process",
                                             "exclude-should-panic",
                                             "test",
                                             "bench",
                                             "list",
                                             "fail-fast",
                                             "help",
                                             "logfile",
                                             "no-capture",
                                             "test-threads",
                                             "skip",
                                             "quiet",
                                             "exact",
                                             "color",
                                             "format",
                                             "show-output",
                                             "Z",
                                             "report-time",
                                             "ensure-time",
                                             "shuffle",
                                             "shuffle-seed"}));
}

TEST(Help, RendersEntriesFromTheTable) {
  const std::string help = render_help("target/quelt-gemm-e2e", option_table());
  // Searching backwards from position 0 can match only at position 0, so this rfind is a test for
  // a prefix. Descriptions begin at column 24: "--ignored" with its indent takes 17 columns and is
  // padded to 24, while "--include-ignored" takes 25 and pushes its description onto the next
  // line.
  EXPECT_EQ(help.rfind("Usage: target/quelt-gemm-e2e [OPTIONS] [FILTERS...]\n\nOptions:\n"
                       "        --include-ignored \n"
                       "                        Run ignored and not ignored tests\n"
                       "        --ignored       Run only ignored tests\n",
                       0),
            0U)
      << help;
  const std::string quoted_entries =
      "    -h, --help          Display this message\n"
      "        --logfile PATH  Write logs to the specified file (deprecated)\n"
      "        --no-capture    don't capture stdout/stderr of each task, allow\n"
      "                        printing directly\n"
      "        --test-threads n_threads\n"
      "                        Number of threads used for running tests in parallel\n";
  EXPECT_NE(help.find(quoted_entries), std::string::npos) << help;
  // The label with its indent is 23 columns wide, so one space brings it to column 24 and the
  // description still fits on the same line. This is the widest label that does.
  EXPECT_NE(help.find("    -Z unstable-options Enable nightly-only flags:\n"
                      "                        unstable-options = Allow use of experimental "
                      "features\n"),
            std::string::npos)
      << help;
  EXPECT_NE(
      help.find("                        Configure coloring of output:\n"
                "                        auto = colorize if stdout is a tty and tests are run\n"
                "                        on serially (default);\n"),
      std::string::npos)
      << help;
  // The scan accepts --nocapture as well, but the help shows only the spelling --no-capture.
  EXPECT_EQ(help.find("nocapture"), std::string::npos);
}

TEST(Help, EndsWithTheClosingText) {
  // Without a program name the usage line shows "..." in its place.
  const std::string help = render_help(std::nullopt, option_table());
  EXPECT_EQ(help.rfind("Usage: ... [OPTIONS] [FILTERS...]\n", 0), 0U);
  // Starts with the last words of the final option's description, so the two blank lines between
  // the option list and the closing text are checked too.
  const std::string closing =
      "with SEED\n\n\n"
      "The FILTER string is tested against the name of all tests, and only those\n"
      "tests whose names contain the filter are run. Multiple filter strings may\n"
      "be passed, which will run all tests matching any of the filters.\n"
      "\n"
      "By default, all tests are run in parallel. This can be altered with the\n"
      "--test-threads flag when running tests (set it to 1).\n"
      "\n"
      "By default, the tests are run in alphabetical order. Use --shuffle to run\n"
      "the tests in random order. Pass the generated \"shuffle seed\" to\n"
      "--shuffle-seed to run the tests in the same order again. Note that\n"
      "--shuffle and --shuffle-seed do not affect whether the tests are run in\n"
      "parallel.\n"
      "\n"
      "All tests have their standard output and standard error captured by default.\n";
  EXPECT_NE(help.find(closing), std::string::npos) << help;
  EXPECT_EQ(help.back(), '\n');
  EXPECT_NE(help.find("\nTest Attributes:\n\n    `"), std::string::npos);
}

TEST(Help, EveryLineFitsItsColumns) {
  const std::string help = render_help("prog", option_table());
  // The option list ends at the first run of two blank lines. The cut falls before those line
  // feeds, so the last line of the part has none.
  const std::string options = help.substr(0, help.find("\n\n\n"));
  // "Options:\n" is 9 characters long, so the walk starts at the first character after the
  // heading.
  std::size_t start = options.find("Options:\n") + 9;
  while (start < options.size()) {
    // For the last line find returns npos, and the minimum turns that into the end of the text.
    const std::size_t end = std::min(options.find('\n', start), options.size());
    const std::string line = options.substr(start, end - start);
    // Only lines that begin with 24 spaces are measured, which are those holding nothing but
    // description. They may use 54 columns after the indent, 78 in total. Lines that carry an
    // option label are passed over.
    if (line.size() > 24 && line.compare(0, 24, std::string(24, ' ')) == 0) {
      EXPECT_LE(line.size(), 24U + 54U) << line;
    }
    // Steps over the line feed. After the last line start is one past the size, which ends the
    // loop.
    start = end + 1;
  }
}

// Help depends on the scan alone. A bad value such as --color=bad is found only when settings are
// derived, so -h still wins over it, while an unknown or repeated option stops the scan and no
// help appears.
TEST(Help, IsShownOnlyWhenTheScanSucceeds) {
  struct Case {
    std::vector<std::string> arguments;
    bool help;
    std::string error;
  };
  const Case cases[] = {
      {command({"-h"}), true, ""},
      {command({"--h"}), true, ""},
      {command({"--help"}), true, ""},
      {command({"-qh"}), true, ""},
      {command({"--color=bad", "-h"}), true, ""},
      {command({"--format=json", "-h"}), true, ""},
      {command({"-h", "--bogus"}), false, "Unrecognized option: 'bogus'"},
      {command({"-h", "-h"}), false, "Option 'help' given more than once"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arguments.back());
    StringTarget help;
    const ParseOutcome outcome = parse_arguments(c.arguments, reader({}), help);
    EXPECT_EQ(std::holds_alternative<HelpShown>(outcome), c.help);
    // The target must stay untouched on an error, so a failed scan cannot leave help text on the
    // output.
    EXPECT_EQ(help.text.empty(), !c.help);
    if (!c.help) {
      EXPECT_EQ(error_of(outcome), c.error);
    }
  }
  // Without any argument at all there is nothing to match: a plain run.
  StringTarget nothing;
  EXPECT_TRUE(std::holds_alternative<RunSettings>(
      parse_arguments(std::vector<std::string>{}, reader({}), nothing)));
}

TEST(Help, AFailedWriteIsAnError) {
  FailingTarget broken;
  const ParseOutcome outcome = parse_arguments(command({"-h"}), reader({}), broken);
  // The parser has to catch the exception and hand it back as an argument error. Only the prefix
  // is compared, because the rest is the system's wording for EPIPE.
  EXPECT_EQ(error_of(outcome).rfind("failed to write the help: ", 0), 0U) << error_of(outcome);
}

// The errors of the scan, which knows the options but does not yet judge their values.
TEST(Scan, StopsWithTheNameAsWritten) {
  struct Case {
    std::vector<std::string> arguments;
    std::string error;
  };
  // Names are case-sensitive and cannot be shortened. A two-byte UTF-8 character after a dash
  // counts as one short option, and "--list=" has a value even though it is empty. Repeats are
  // reported only after all arguments were read, so "--list --list --bogus" names bogus. Among
  // several repeats it is not the first completed pair that counts: with --nocapture twice and
  // then --exact twice, the error names exact. A repeat goes by the long name if there is one, so
  // "-h -h" names help.
  const Case cases[] = {
      {{"--bogus"}, "Unrecognized option: 'bogus'"},
      {{"-x"}, "Unrecognized option: 'x'"},
      {{"-qx"}, "Unrecognized option: 'x'"},
      {{"--=x"}, "Unrecognized option: ''"},
      {{"--LIST"}, "Unrecognized option: 'LIST'"},
      {{"--lis"}, "Unrecognized option: 'lis'"},
      {{"-\xC3\xA9"}, "Unrecognized option: '\xC3\xA9'"},
      {{"--list=yes"}, "Option 'list' does not take an argument"},
      {{"--q=1"}, "Option 'q' does not take an argument"},
      {{"--list="}, "Option 'list' does not take an argument"},
      {{"--test-threads"}, "Argument to option 'test-threads' missing"},
      {{"-Z"}, "Argument to option 'Z' missing"},
      {{"-qZ"}, "Argument to option 'Z' missing"},
      {{"--Z"}, "Argument to option 'Z' missing"},
      {{"-q", "--quiet"}, "Option 'quiet' given more than once"},
      {{"--nocapture", "--nocapture"}, "Option 'nocapture' given more than once"},
      {{"--exact", "--list", "--list", "--exact"}, "Option 'list' given more than once"},
      {{"--nocapture", "--nocapture", "--exact", "--exact"}, "Option 'exact' given more than once"},
      {{"-Zx", "--Z=y"}, "Option 'Z' given more than once"},
      {{"--list", "--list", "--bogus"}, "Unrecognized option: 'bogus'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arguments.front());
    EXPECT_EQ(error_of(parse(command(c.arguments))), c.error);
  }
}

TEST(Scan, ValuesAndFreeArguments) {
  // An option that needs a value takes the next argument whatever it looks like. Here --exact
  // becomes the skip pattern, so exact stays false and only "amp" is a filter.
  RunSettings s = settings_of(parse(command({"--skip", "--exact", "amp"})));
  EXPECT_EQ(s.skip, (std::vector<std::string>{"--exact"}));
  EXPECT_FALSE(s.exact);
  EXPECT_EQ(s.filters, (std::vector<std::string>{"amp"}));

  // The first "--" is the value of --skip and does not end the options. "--skip=b=c" is split at
  // its first equals sign, giving "b=c". The empty string and a lone "-" are filters. The second
  // "--" ends the options and is dropped, so "--list" after it is a filter and list stays false.
  s = settings_of(parse(command({"--skip", "--", "a", "--skip=b=c", "", "-", "--", "--list"})));
  EXPECT_EQ(s.skip, (std::vector<std::string>{"--", "b=c"}));
  EXPECT_EQ(s.filters, (std::vector<std::string>{"a", "", "-", "--list"}));
  EXPECT_FALSE(s.list);

  // In a cluster, q is a flag and the scan goes on. Z needs a value and takes the rest of the
  // argument, "unstable-options".
  s = settings_of(parse(command({"-qZunstable-options", "--shuffle"}), unstable));
  EXPECT_EQ(s.format, ReportFormat::Terse);
  EXPECT_TRUE(s.shuffle);

  // "-5" is taken as the value whatever it looks like, then rejected as a number.
  EXPECT_EQ(error_of(parse(command({"-Z", "unstable-options", "--shuffle-seed", "-5"}), unstable)),
            "argument for --shuffle-seed must be a number (error: invalid digit found in string)");
}

TEST(Settings, DefaultsWithoutOptions) {
  const RunSettings s = settings_of(parse(command({})));
  EXPECT_FALSE(s.list);
  EXPECT_TRUE(s.run_tests);
  EXPECT_FALSE(s.run_benchmarks);
  EXPECT_EQ(s.format, ReportFormat::Pretty);
  EXPECT_EQ(s.color, ColorMode::Auto);
  EXPECT_EQ(s.ignored_mode, IgnoredMode::Exclude);
  EXPECT_FALSE(s.test_threads.has_value());
  // Time settings exist only when asked for, so an empty optional means that no times are reported
  // or enforced.
  EXPECT_FALSE(s.time_settings.has_value());
  EXPECT_FALSE(s.shuffle || s.shuffle_seed || s.no_capture || s.fail_fast || s.show_output);
}

// Each row fails on its first broken rule. Rows with two faults fix the order of the checks, and
// swapping checks in the parser changes which message the user sees.
TEST(Settings, DerivationErrorsInOrder) {
  struct Case {
    std::vector<std::string> arguments;
    Environment environment;
    std::string error;
  };
  const std::string nightly = " is only accepted on the nightly compiler with -Z unstable-options";
  // Without the unstable permit, --fail-fast is reported ahead of --shuffle, and --ensure-time
  // ahead of --shuffle-seed, although both are written second. For thread counts, "+0" and "000"
  // parse to 0 and get the message about zero, while "+" alone and " 4" are no numbers at all, as
  // blanks are not trimmed. 18446744073709551616 is 2^64, one more than 64 bits can hold. The
  // value of --color is compared with its case, so ALWAYS is refused.
  const Case cases[] = {
      {{"-Z", "unstable-options"}, {}, "the option `Z` is only accepted on the nightly compiler"},
      {{"-Z", "unstable"}, unstable, "Unrecognized option to `Z`"},
      {{"--shuffle", "--fail-fast"}, {}, "The \"fail-fast\" flag" + nightly},
      {{"--shuffle-seed=1", "--ensure-time"}, {}, "The \"ensure-time\" flag" + nightly},
      {{"--force-run-in-process", "--exclude-should-panic"},
       {},
       "The \"force-run-in-process\" flag" + nightly},
      {{"--shuffle-seed=1"}, {}, "The \"shuffle-seed\" option" + nightly},
      {{"--format=json", "--list"}, {}, "The \"json\" format" + nightly},
      {{"--format=junit"}, {}, "The \"junit\" format" + nightly},
      {{"--format=xml"},
       {},
       "argument for --format must be pretty, terse, json or junit (was xml)"},
      {{"--ignored", "--include-ignored"},
       {},
       "the options --include-ignored and --ignored are mutually exclusive"},
      {{"--test-threads=0"}, {}, "argument for --test-threads must not be 0"},
      {{"--test-threads=+0"}, {}, "argument for --test-threads must not be 0"},
      {{"--test-threads=000"}, {}, "argument for --test-threads must not be 0"},
      {{"--test-threads="},
       {},
       "argument for --test-threads must be a number > 0 (error: cannot parse integer from empty "
       "string)"},
      {{"--test-threads=-1"},
       {},
       "argument for --test-threads must be a number > 0 (error: invalid digit found in string)"},
      {{"--test-threads=+"},
       {},
       "argument for --test-threads must be a number > 0 (error: invalid digit found in string)"},
      {{"--test-threads= 4"},
       {},
       "argument for --test-threads must be a number > 0 (error: invalid digit found in string)"},
      {{"--test-threads=18446744073709551616"},
       {},
       "argument for --test-threads must be a number > 0 (error: number too large to fit in "
       "target type)"},
      {{"--color=ALWAYS"}, {}, "argument for --color must be auto, always, or never (was ALWAYS)"},
      {{"-Zunstable-options", "--shuffle-seed="},
       unstable,
       "argument for --shuffle-seed must be a number (error: cannot parse integer from empty "
       "string)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arguments.front());
    EXPECT_EQ(error_of(parse(command(c.arguments), c.environment)), c.error);
  }
}

TEST(Settings, FromOptionsAndEnvironment) {
  // A leading plus sign is allowed in numbers, so "+4" is 4. The flag -q alone selects the terse
  // format.
  RunSettings s = settings_of(parse(command({"--test-threads=+4", "--color=never", "-q"})));
  EXPECT_EQ(s.test_threads, std::size_t{4});
  EXPECT_EQ(s.color, ColorMode::Never);
  EXPECT_EQ(s.format, ReportFormat::Terse);

  // An explicit --format beats -q.
  s = settings_of(parse(command({"-q", "--format=pretty"})));
  EXPECT_EQ(s.format, ReportFormat::Pretty);
  // 2^64 - 1 is the largest count that parses, the counterpart of the overflow row above. The
  // expected value needs a 64-bit std::size_t to compile.
  s = settings_of(parse(command({"--test-threads=18446744073709551615"})));
  EXPECT_EQ(s.test_threads, std::size_t{18446744073709551615U});

  // Tests run unless only --bench is given. Both flags together run both kinds, and --test alone
  // equals the default.
  s = settings_of(parse(command({"--bench"})));
  EXPECT_TRUE(s.run_benchmarks);
  EXPECT_FALSE(s.run_tests);
  s = settings_of(parse(command({"--bench", "--test"})));
  EXPECT_TRUE(s.run_benchmarks && s.run_tests);
  s = settings_of(parse(command({"--test"})));
  EXPECT_TRUE(s.run_tests);
  EXPECT_FALSE(s.run_benchmarks);

  EXPECT_EQ(settings_of(parse(command({"--ignored"}))).ignored_mode, IgnoredMode::Only);
  EXPECT_EQ(settings_of(parse(command({"--include-ignored"}))).ignored_mode, IgnoredMode::Include);

  // The same flags that fail in the derivation errors are accepted once the option and the
  // environment variable are both there.
  s = settings_of(parse(command({"-Zunstable-options", "--format=json", "--fail-fast",
                                 "--exclude-should-panic", "--force-run-in-process"}),
                        unstable));
  EXPECT_EQ(s.format, ReportFormat::Json);
  EXPECT_TRUE(s.fail_fast && s.exclude_should_panic && s.force_run_in_process);

  // The variables of the capture switch, the shuffle and its seed.
  struct Case {
    std::vector<std::string> arguments;
    Environment environment;
    bool no_capture;
    bool shuffle;
    std::optional<std::uint64_t> seed;
  };
  // The capture variable counts as set when empty, but not when it is "0" or not valid UTF-8, and
  // the flag beats a "0". The shuffle variables are read only with -Zunstable-options, so the seed
  // "x" in the row without it does no harm. QUELT_ALLOW_UNSTABLE needs only to be present: "" and
  // "0" permit as well as "1". A seed from the environment does not turn shuffle on, and
  // --shuffle-seed=7 keeps the bad variable from being parsed.
  const Case cases[] = {
      {{}, {{"QUELT_TEST_NOCAPTURE", ""}}, true, false, std::nullopt},
      {{}, {{"QUELT_TEST_NOCAPTURE", "0"}}, false, false, std::nullopt},
      {{}, {{"QUELT_TEST_NOCAPTURE", "\xFF"}}, false, false, std::nullopt},
      {{"--nocapture"}, {}, true, false, std::nullopt},
      {{"--no-capture"}, {{"QUELT_TEST_NOCAPTURE", "0"}}, true, false, std::nullopt},
      {{},
       {{"QUELT_TEST_SHUFFLE", "1"}, {"QUELT_TEST_SHUFFLE_SEED", "x"}},
       false,
       false,
       std::nullopt},
      {{"-Zunstable-options"},
       {{"QUELT_ALLOW_UNSTABLE", ""}, {"QUELT_TEST_SHUFFLE", "yes"}},
       false,
       true,
       std::nullopt},
      {{"-Zunstable-options"},
       {{"QUELT_ALLOW_UNSTABLE", "0"}, {"QUELT_TEST_SHUFFLE", "0"}},
       false,
       false,
       std::nullopt},
      {{"-Zunstable-options"},
       {{"QUELT_ALLOW_UNSTABLE", "1"}, {"QUELT_TEST_SHUFFLE_SEED", "+42"}},
       false,
       false,
       42},
      {{"-Zunstable-options", "--shuffle-seed=7"},
       {{"QUELT_ALLOW_UNSTABLE", "1"}, {"QUELT_TEST_SHUFFLE_SEED", "bad"}},
       false,
       false,
       7},
  };
  for (const Case& c : cases) {
    // The environment labels the row, since several rows have no arguments.
    SCOPED_TRACE(::testing::PrintToString(c.environment));
    s = settings_of(parse(command(c.arguments), c.environment));
    EXPECT_EQ(s.no_capture, c.no_capture);
    EXPECT_EQ(s.shuffle, c.shuffle);
    EXPECT_EQ(s.shuffle_seed, c.seed);
  }
}

TEST(Settings, ReportAndEnsureTimeReadTheLimits) {
  RunSettings s =
      settings_of(parse(command({"-Zunstable-options", "--report-time"}),
                        {{"QUELT_ALLOW_UNSTABLE", "1"}, {"QUELT_TEST_TIME_UNIT", "10,20"}}));
  // The lines below dereference the optional, so the test has to stop here if it is empty.
  ASSERT_TRUE(s.time_settings);
  EXPECT_FALSE(s.time_settings->ensure_time);
  // "10,20" is read as two millisecond limits in that order.
  EXPECT_EQ(s.time_settings->unit,
            (TimeLimits{std::chrono::milliseconds(10), std::chrono::milliseconds(20)}));
  // No limit variable is set here, and the time settings must still be present.
  s = settings_of(parse(command({"-Zunstable-options", "--ensure-time"}), unstable));
  ASSERT_TRUE(s.time_settings);
  EXPECT_TRUE(s.time_settings->ensure_time);
}

// A seed that is no number is treated differently by source: on the command line it gives an
// argument error, in the variable it raises a panic.
TEST(Settings, BadSeedVariableIsAFatalStop) {
  // Takes the panic's report, which would otherwise land in the output of this test.
  const platform::CaptureScope quiet(std::make_shared<platform::CaptureBuffer>());
  try {
    (void)parse(command({"-Zunstable-options"}),
                {{"QUELT_ALLOW_UNSTABLE", "1"}, {"QUELT_TEST_SHUFFLE_SEED", "12ab"}});
    // Reached only if parse returned normally. The failure is recorded without throwing, so the
    // handler below does not run.
    ADD_FAILURE() << "no panic";
  } catch (const platform::Panic& panic) {
    EXPECT_EQ(panic.message(), "QUELT_TEST_SHUFFLE_SEED is `12ab`, should be a number.");
  }
}

TEST(Settings, LogfileWarnsWithoutALineFeed) {
  ::testing::internal::CaptureStderr();
  const RunSettings s = settings_of(parse(command({"--logfile", "out.log"})));
  // The whole captured text is compared, so a trailing line feed would fail the test.
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "warning: `--logfile` is deprecated");
  // The option is deprecated but still works: its path reaches the settings.
  EXPECT_EQ(s.logfile, std::optional<std::string>("out.log"));
}

// The variables of test runners: TEST_ names win over their GTEST_ aliases
// one by one, the runner's filter only stands in for an absent command-line
// filter, and empty values count as unset.
TEST(RunnerVariables, AddToTheSettingsOfTheCommandLine) {
  struct Case {
    const char* label;
    std::vector<std::string> arguments;
    Environment environment;
    std::optional<Shard> shard;
    std::vector<std::string> filters;
    bool fail_fast;
    bool no_color;
    // The default lets rows that expect no kind in listings leave out the last value.
    bool list_test_kind = false;
  };
  // In "TEST_ wins" the alias values "x" and 9 would both be errors if they were read, so the row
  // also shows that they are not. Names are resolved one at a time, hence a total from TEST_ can
  // pair with an index from GTEST_. The runner's filter is not split at blanks: "a::b c" stays one
  // filter. The fail-fast variable works without -Z unstable-options, which the --fail-fast flag
  // needs.
  const Case cases[] = {
      {"none", {}, {}, std::nullopt, {}, false, false},
      {"TEST_ wins",
       {},
       {{"TEST_TOTAL_SHARDS", "3"},
        {"TEST_SHARD_INDEX", "2"},
        {"GTEST_TOTAL_SHARDS", "x"},
        {"GTEST_SHARD_INDEX", "9"}},
       Shard{3, 2},
       {},
       false,
       false},
      {"aliases",
       {},
       {{"GTEST_TOTAL_SHARDS", "+04"}, {"GTEST_SHARD_INDEX", "000"}},
       Shard{4, 0},
       {},
       false,
       false},
      {"one of each",
       {},
       {{"TEST_TOTAL_SHARDS", "2"}, {"GTEST_SHARD_INDEX", "1"}},
       Shard{2, 1},
       {},
       false,
       false},
      {"runner filter",
       {},
       {{"TESTBRIDGE_TEST_ONLY", "a::b c"}},
       std::nullopt,
       {"a::b c"},
       false,
       false},
      {"command-line filter wins",
       {"x"},
       {{"TESTBRIDGE_TEST_ONLY", "y"}},
       std::nullopt,
       {"x"},
       false,
       false},
      {"empty runner filter", {}, {{"TESTBRIDGE_TEST_ONLY", ""}}, std::nullopt, {}, false, false},
      {"fail-fast", {}, {{"TESTBRIDGE_TEST_RUNNER_FAIL_FAST", "1"}}, std::nullopt, {}, true, false},
      {"fail-fast only with 1",
       {},
       {{"TESTBRIDGE_TEST_RUNNER_FAIL_FAST", "true"}},
       std::nullopt,
       {},
       false,
       false},
      {"NO_COLOR", {}, {{"NO_COLOR", "1"}}, std::nullopt, {}, false, true},
      {"empty NO_COLOR", {}, {{"NO_COLOR", ""}}, std::nullopt, {}, false, false},
      {"kind in listings",
       {},
       {{"QUELT_LIST_TEST_KIND", "1"}},
       std::nullopt,
       {},
       false,
       false,
       true},
      {"empty kind variable", {}, {{"QUELT_LIST_TEST_KIND", ""}}, std::nullopt, {}, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const RunSettings s = settings_of(parse(command(c.arguments), c.environment));
    EXPECT_EQ(s.shard, c.shard);
    EXPECT_EQ(s.filters, c.filters);
    EXPECT_EQ(s.fail_fast, c.fail_fast);
    EXPECT_EQ(s.no_color, c.no_color);
    EXPECT_EQ(s.list_test_kind, c.list_test_kind);
    // Holds in the NO_COLOR row too: the variable sets its own field and leaves the mode of
    // --color alone.
    EXPECT_EQ(s.color, ColorMode::Auto);
  }
}

TEST(RunnerVariables, PathsAreTakenAsTheyAreAndEmptyOnesAreUnset) {
  // The byte \xff is not valid UTF-8 and the name holds a blank. Both must survive, because a path
  // may contain such bytes.
  RunSettings s = settings_of(parse(command({}), {{"TEST_SHARD_STATUS_FILE", "status"},
                                                  {"TEST_PREMATURE_EXIT_FILE", "dir/\xff marker"},
                                                  {"XML_OUTPUT_FILE", "/out/test.xml"}}));
  EXPECT_EQ(s.shard_status_file, std::optional<std::string>("status"));
  EXPECT_EQ(s.premature_exit_file, std::optional<std::string>("dir/\xff marker"));
  EXPECT_EQ(s.xml_output_file, std::optional<std::string>("/out/test.xml"));
  s = settings_of(parse(
      command({}),
      {{"TEST_SHARD_STATUS_FILE", ""}, {"TEST_PREMATURE_EXIT_FILE", ""}, {"XML_OUTPUT_FILE", ""}}));
  EXPECT_FALSE(s.shard_status_file);
  EXPECT_FALSE(s.premature_exit_file);
  EXPECT_FALSE(s.xml_output_file);
}

// Bad shard variables are errors like a bad command line, but only once the
// command line itself is good, and never for the help.
TEST(RunnerVariables, ShardErrorsComeAfterTheCommandLine) {
  // Indexes count from 0, so with 2 shards only 0 and 1 are valid and 2 is the first bad one.
  const Environment bad_shards{{"TEST_TOTAL_SHARDS", "2"}, {"TEST_SHARD_INDEX", "2"}};
  EXPECT_EQ(error_of(parse(command({}), bad_shards)),
            "TEST_SHARD_INDEX (2) must be less than TEST_TOTAL_SHARDS (2)");
  // With both faults present the command line is the one reported.
  EXPECT_EQ(error_of(parse(command({"--color=bad"}), bad_shards)),
            "argument for --color must be auto, always, or never (was bad)");
  // Help ends the parse before the shard variables can raise an error.
  EXPECT_TRUE(std::holds_alternative<HelpShown>(parse(command({"-h"}), bad_shards)));
  // The largest index that fits below the largest total.
  const RunSettings s =
      settings_of(parse(command({}), {{"TEST_TOTAL_SHARDS", "18446744073709551615"},
                                      {"TEST_SHARD_INDEX", "18446744073709551614"}}));
  EXPECT_EQ(s.shard, (Shard{18446744073709551615U, 18446744073709551614U}));
  // One above the largest total. The message has to name the variable and quote its value, since
  // the user did not type it on the command line.
  EXPECT_EQ(error_of(parse(command({}), {{"TEST_TOTAL_SHARDS", "18446744073709551616"},
                                         {"TEST_SHARD_INDEX", "0"}})),
            "TEST_TOTAL_SHARDS must be a number > 0, was `18446744073709551616` (error: number "
            "too large to fit in target type)");
}

}  // namespace
}  // namespace quelt::harness
