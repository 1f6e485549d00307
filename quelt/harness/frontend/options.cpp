/*
 * Turns the command line and the environment into run settings, an error text or the printed help.
 * The scan matches the arguments against the option table and records each occurrence; the
 * derivation then looks those occurrences up by name, checks them in a fixed order and returns at
 * the first error. Help is answered between the two, so a bad option value does not get in its
 * way, while an unknown or repeated option does. The help text is drawn from the same table as the
 * scan, so an entry added there shows up in both.
 */
#include "quelt/harness/frontend/options.hpp"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>
#include <system_error>

#include "quelt/harness/reports/console_report.hpp"
#include "quelt/harness/internal/io_error.hpp"
#include "quelt/harness/internal/number.hpp"
#include "quelt/harness/frontend/runner_variables.hpp"
#include "quelt/platform/io.hpp"
#include "quelt/platform/panic.hpp"

namespace quelt::harness {
namespace {

// The entries stand in the order the help prints them. The last of the three booleans marks the
// seven options that derive_settings refuses without the unstable gate; the refusal itself works
// from names listed there, so a new gated option must be added in both places. A size larger than
// the number of entries would compile and leave nameless rows at the end.
constexpr std::array<OptionEntry, 23> options{{
    {"", "include-ignored", "", "Run ignored and not ignored tests", false, false, false},
    {"", "ignored", "", "Run only ignored tests", false, false, false},
    {"", "force-run-in-process", "",
     "Run every test inside this process, even where panics are configured to abort the "
     "process",
     false, false, true},
    {"", "exclude-should-panic", "", "Leave out the tests that are expected to panic", false, false,
     true},
    {"", "test", "", "Run tests and not benchmarks", false, false, false},
    {"", "bench", "", "Run benchmarks instead of tests", false, false, false},
    {"", "list", "", "List all tests and benchmarks", false, false, false},
    {"", "fail-fast", "", "Don't start new tests after the first failure", false, false, true},
    {"h", "help", "", "Display this message", false, false, false},
    {"", "logfile", "PATH", "Write logs to the specified file (deprecated)", true, false, false},
    {"", "no-capture", "", "don't capture stdout/stderr of each task, allow printing directly",
     false, false, false},
    {"", "test-threads", "n_threads", "Number of threads used for running tests in parallel", true,
     false, false},
    {"", "skip", "FILTER",
     "Skip tests whose names contain FILTER (this flag can be used multiple times)", true, true,
     false},
    {"q", "quiet", "",
     "Display one character per test instead of one line. Alias to --format=terse", false, false,
     false},
    {"", "exact", "", "Exactly match filters rather than by substring", false, false, false},
    {"", "color", "auto|always|never",
     "Configure coloring of output:\n"
     "auto   = colorize if stdout is a tty and tests are run on serially (default);\n"
     "always = always colorize output;\n"
     "never  = never colorize output;",
     true, false, false},
    {"", "format", "pretty|terse|json|junit",
     "Configure formatting of output:\n"
     "pretty = Print verbose output;\n"
     "terse  = Display one character per test;\n"
     "json   = Output a json document;\n"
     "junit  = Output a JUnit document",
     true, false, false},
    {"", "show-output", "", "Show captured stdout of successful tests", false, false, false},
    {"Z", "", "unstable-options",
     "Enable nightly-only flags:\n"
     "unstable-options = Allow use of experimental features",
     true, false, false},
    {"", "report-time", "",
     "Show execution time of each test.\n"
     "The times are coloured by two thresholds per kind of test, a warn time and a critical "
     "time, taken from the environment variables QUELT_TEST_TIME_UNIT, "
     "QUELT_TEST_TIME_INTEGRATION and QUELT_TEST_TIME_DOCTEST.\n"
     "Each holds two durations in milliseconds, the warn time first, separated by a comma: "
     "500,2000 warns at 0.5 seconds and is critical at 2 seconds.\n"
     "Not available for --format=terse",
     false, false, true},
    {"", "ensure-time", "",
     "Treat excess of the test execution time limit as error.\n"
     "The limits come from the same environment variables in the same format as for "
     "--report-time; a test fails when its run time reaches its critical time.",
     false, false, true},
    {"", "shuffle", "", "Run tests in random order", false, false, true},
    {"", "shuffle-seed", "SEED",
     "Run tests in random order; seed the random number generator with SEED", true, false, true},
}};

// Matched by the scan like the others, never shown in the help.
constexpr OptionEntry hidden_nocapture{"",    "nocapture", "",   "Deprecated, use `--no-capture`",
                                       false, false,       false};

// Printed as typed: this text does not pass through wrap_description, so its line breaks and
// indents are the final ones.
constexpr std::string_view closing_text =
    R"(The FILTER string is tested against the name of all tests, and only those
tests whose names contain the filter are run. Multiple filter strings may
be passed, which will run all tests matching any of the filters.

By default, all tests are run in parallel. This can be altered with the
--test-threads flag when running tests (set it to 1).

By default, the tests are run in alphabetical order. Use --shuffle to run
the tests in random order. Pass the generated "shuffle seed" to
--shuffle-seed to run the tests in the same order again. Note that
--shuffle and --shuffle-seed do not affect whether the tests are run in
parallel.

All tests have their standard output and standard error captured by default.
This can be overridden with the --no-capture flag or by setting the QUELT_TEST_NOCAPTURE environment variable to a value other than "0".
Logging is not captured by default.

Test Attributes:

    `run = test_entry<function>` - The function is a test: it takes no
                                   arguments.
    `run = BenchEntry{function}` - The function is a benchmark: it takes one
                                   argument, the `Bencher` that times it.
    `should_panic = ExpectPanic{}` - The test passes only if its code panics;
                                     `ExpectPanicContaining{"text"}` also
                                     requires the panic message to contain
                                     the text.
    `ignore = true` - Normal runs skip the test; --ignored or
                      --include-ignored run it.
)";

// The column where descriptions start. With the wrap width a row ends by column 24 + 54 = 78,
// unless a single word is longer than the width.
constexpr std::size_t help_indent = 24;
constexpr std::size_t help_wrap_width = 54;

// The words of `description`, filled greedily into lines of at most
// help_wrap_width characters; blank lines and runs of blanks vanish.
std::vector<std::string> wrap_description(std::string_view description) {
  std::vector<std::string> lines;
  const auto is_blank = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
  };
  // A line feed in the description always ends a help line, which keeps the choices of --color and
  // --format one below another; words are refilled only between line feeds.
  while (!description.empty()) {
    const std::size_t end = std::min(description.find('\n'), description.size());
    std::string_view line = description.substr(0, end);
    // The last line has no line feed, so `end` is already the size there, and removing end + 1
    // characters would run past the text.
    description.remove_prefix(std::min(end + 1, description.size()));
    std::string current;
    while (!line.empty()) {
      std::size_t start = 0;
      while (start < line.size() && is_blank(line[start])) {
        ++start;
      }
      line.remove_prefix(start);
      // Trailing blanks bring the loop here with nothing left; going on would add an empty word.
      if (line.empty()) {
        break;
      }
      std::size_t length = 0;
      while (length < line.size() && !is_blank(line[length])) {
        ++length;
      }
      const std::string_view word = line.substr(0, length);
      line.remove_prefix(length);
      // The first word is taken whatever its length, so a word wider than the limit gets a line of
      // its own and is not split.
      if (current.empty()) {
        current = word;
      } else if (current.size() + 1 + word.size() <= help_wrap_width) {
        // The 1 in the test is the joining blank: a line of 48 characters still takes a word of 5
        // (48 + 1 + 5 = 54), while a word of 6 starts the next line.
        current += ' ';
        current += word;
      } else {
        lines.push_back(std::move(current));
        current = word;
      }
    }
    if (!current.empty()) {
      lines.push_back(std::move(current));
    }
  }
  return lines;
}

// Builds one help row without its final line feed: the names, then the description from column 24
// on. `any_short_name` speaks for the whole table, so that rows without a short name leave room
// for one and the long names line up.
std::string render_entry(const OptionEntry& entry, bool any_short_name) {
  std::string text = "    ";
  if (!entry.short_name.empty()) {
    text += '-';
    text += entry.short_name;
    text += entry.long_name.empty() ? " " : ", ";
  } else if (any_short_name) {
    // As wide as `-h, `, the short name with its separator.
    text += "    ";
  }
  if (!entry.long_name.empty()) {
    text += "--";
    text += entry.long_name;
    text += ' ';
  }
  if (entry.takes_value) {
    text += entry.value_hint;
  }
  // `--ignored` fills 4 + 4 + 2 + 7 + 1 = 18 columns and is padded to 24. `--include-ignored`
  // needs 26, so its description starts on the next line, as it would at exactly 24.
  if (text.size() < help_indent) {
    text.resize(help_indent, ' ');
  } else {
    text += '\n';
    text.append(help_indent, ' ');
  }
  const std::vector<std::string> lines = wrap_description(entry.description);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) {
      text += '\n';
      text.append(help_indent, ' ');
    }
    text += lines[i];
  }
  return text;
}

// ---------------------------------------------------------------------------
// The scan.

// The options in the order the scan knows them: the shown ones, then the
// hidden one.
struct ScanTable {
  // The position of an entry is its key: find returns it, and Matched::occurrences is indexed by
  // it.
  std::vector<OptionEntry> entries;

  ScanTable() : entries(options.begin(), options.end()) { entries.push_back(hidden_nocapture); }

  [[nodiscard]] std::optional<std::size_t> find(std::string_view name, bool short_form) const {
    // `--=x` has such an empty name; without this test it would match the `Z` entry, which has no
    // long name.
    if (name.empty()) {
      return std::nullopt;  // an entry's absent name matches nothing
    }
    for (std::size_t i = 0; i < entries.size(); ++i) {
      if ((short_form ? entries[i].short_name : entries[i].long_name) == name) {
        return i;
      }
    }
    return std::nullopt;
  }
};

// What the scan found: every occurrence of every option (with its value, if
// it takes one) and the free arguments.
struct Matched {
  // One list per table entry, at the same index. A flag adds an empty string each time it is
  // given, so the size of the list is the number of times.
  std::vector<std::vector<std::string>> occurrences;
  std::vector<std::string> free;
  // Not owned: the table must outlive this object, which is why parse_arguments keeps it in static
  // storage.
  const ScanTable* table = nullptr;

  // A short name counts only for an entry that has no long name: `Z` is found, but the help option
  // must be asked for as `help`. The callers index with the result unchecked, so a misspelt name
  // here would read past the end of occurrences.
  [[nodiscard]] std::size_t index(std::string_view long_or_short) const {
    for (std::size_t i = 0; i < table->entries.size(); ++i) {
      const OptionEntry& entry = table->entries[i];
      if (entry.long_name == long_or_short ||
          (entry.long_name.empty() && entry.short_name == long_or_short)) {
        return i;
      }
    }
    return table->entries.size();  // never reached for our own names
  }
  [[nodiscard]] bool given(std::string_view name) const {
    return !occurrences[index(name)].empty();
  }
  [[nodiscard]] std::optional<std::string> value(std::string_view name) const {
    const auto& found = occurrences[index(name)];
    if (found.empty()) {
      return std::nullopt;
    }
    // The scan has refused repeats of options that may not repeat, so the first value is the only
    // one for them. For `skip` this would drop the rest, so its list is read directly.
    return found.front();
  }
};

// The length in bytes of the character that starts at `text[at]` (the
// arguments are valid UTF-8 by the time they are scanned).
std::size_t character_length(std::string_view text, std::size_t at) {
  // The lead byte tells the length: 0xC3 lies between 0x80 and 0xE0, so its character takes 2
  // bytes. The minimum below keeps the result inside the text.
  const auto lead = static_cast<unsigned char>(text[at]);
  const std::size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
  return std::min(length, text.size() - at);
}

std::string quoted_name_error(std::string_view before, std::string_view name,
                              std::string_view after) {
  return std::string(before) + "'" + std::string(name) + "'" + std::string(after);
}

// One pass from left to right, starting at 1 because element 0 is the program path. Repeats are
// checked after the pass, so an unknown option or a missing value is reported ahead of a repeated
// option, wherever they stand.
std::variant<Matched, ArgumentError> scan(std::span<const std::string> arguments,
                                          const ScanTable& table) {
  Matched matched;
  matched.table = &table;
  matched.occurrences.resize(table.entries.size());
  bool options_ended = false;
  for (std::size_t i = 1; i < arguments.size(); ++i) {
    const std::string& argument = arguments[i];
    // A lone `-` is too short to be an option and becomes a filter, as does everything after `--`,
    // even if it starts with a dash.
    if (options_ended || argument.size() < 2 || argument[0] != '-') {
      matched.free.push_back(argument);
      continue;
    }
    if (argument == "--") {
      options_ended = true;
      continue;
    }
    // The value of an option that takes one: attached, or the next argument
    // whatever it looks like.
    const auto take_value =
        [&](std::size_t entry, std::string_view name,
            std::optional<std::string_view> attached) -> std::optional<ArgumentError> {
      // `--skip=` has an attached value that happens to be empty, which is not the same as having
      // none: the next argument is then left alone.
      if (attached) {
        matched.occurrences[entry].emplace_back(*attached);
      } else if (i + 1 < arguments.size()) {
        // The increment moves the outer loop past the value. In `--skip --list` the second word
        // becomes a skip pattern and no listing is asked for.
        matched.occurrences[entry].push_back(arguments[++i]);
      } else {
        return ArgumentError{quoted_name_error("Argument to option ", name, " missing")};
      }
      return std::nullopt;
    };
    if (argument[1] == '-') {
      const std::string_view body = std::string_view(argument).substr(2);
      // Only the first equals sign separates: `--skip=a=b` gives the name `skip` and the value
      // `a=b`.
      const std::size_t equals = body.find('=');
      const std::string_view name = body.substr(0, equals);
      std::optional<std::string_view> attached;
      if (equals != std::string_view::npos) {
        attached = body.substr(equals + 1);
      }
      // A name of one character is looked up among the short names even after two dashes, so `--h`
      // works like `-h`. The length is measured in characters, so one that takes several bytes is
      // treated the same way.
      const bool one_character = !name.empty() && character_length(name, 0) == name.size();
      const std::optional<std::size_t> entry = table.find(name, one_character);
      if (!entry) {
        return ArgumentError{quoted_name_error("Unrecognized option: ", name, "")};
      }
      if (!table.entries[*entry].takes_value) {
        // The test is for an equals sign, not for text after it: `--list=` is refused too.
        if (attached) {
          return ArgumentError{quoted_name_error("Option ", name, " does not take an argument")};
        }
        matched.occurrences[*entry].emplace_back();
      } else if (auto error = take_value(*entry, name, attached)) {
        return *error;
      }
      continue;
    }
    // A single dash may carry several short options. In `-qZunstable-options`, `q` is a flag, and
    // `Z` takes the rest of the group as its value; an equals sign has no special meaning here and
    // would be part of that value.
    const std::string_view group = std::string_view(argument).substr(1);
    for (std::size_t at = 0; at < group.size();) {
      // Stepping by whole characters keeps an error from quoting half of one.
      const std::size_t length = character_length(group, at);
      const std::string_view name = group.substr(at, length);
      const std::optional<std::size_t> entry = table.find(name, true);
      if (!entry) {
        return ArgumentError{quoted_name_error("Unrecognized option: ", name, "")};
      }
      // Moved on before the value is looked for, so that what is left of the group starts after
      // the option's own letter.
      at += length;
      if (!table.entries[*entry].takes_value) {
        matched.occurrences[*entry].emplace_back();
        continue;
      }
      std::optional<std::string_view> attached;
      if (at < group.size()) {
        attached = group.substr(at);
      }
      if (auto error = take_value(*entry, name, attached)) {
        return *error;
      }
      // The rest of the group, if there was any, was the value; going on would read its letters as
      // options.
      break;
    }
  }
  // Both spellings of an option share one list, so `-q --quiet` counts as given twice. The error
  // quotes the long name where there is one, whichever was typed.
  for (std::size_t entry = 0; entry < table.entries.size(); ++entry) {
    const OptionEntry& option = table.entries[entry];
    if (!option.may_repeat && matched.occurrences[entry].size() > 1) {
      const std::string_view name = option.long_name.empty() ? option.short_name : option.long_name;
      return ArgumentError{quoted_name_error("Option ", name, " given more than once")};
    }
  }
  return matched;
}

// ---------------------------------------------------------------------------
// From the matched options to the settings.

std::string nightly_only(std::string_view what, std::string_view kind) {
  return "The \"" + std::string(what) + "\" " + std::string(kind) +
         " is only accepted on the nightly compiler with -Z unstable-options";
}

// Only the exact text `0` means off: `00` and `false` count as on. A variable that is unset or not
// valid UTF-8 gives false.
bool set_to_other_than_zero(const EnvironmentReader& environment, std::string_view name) {
  const std::optional<std::string> value = read_text_variable(environment, name);
  return value && *value != "0";
}

// The steps run in order and the first error is returned, so their order decides which of several
// mistakes is reported. A field that no step assigns keeps the default of RunSettings.
std::variant<RunSettings, ArgumentError> derive_settings(const Matched& m,
                                                         const EnvironmentReader& environment) {
  RunSettings settings;

  // 1. The unstable gate.
  bool unstable_allowed = false;
  if (const std::optional<std::string> z = m.value("Z")) {
    // The variable only has to be present as valid text; its value is not looked at. This comes
    // before the check of what follows `-Z`, so without the variable any value of `Z` gets the
    // same message.
    if (!read_text_variable(environment, variables::allow_unstable)) {
      return ArgumentError{"the option `Z` is only accepted on the nightly compiler"};
    }
    if (*z != "unstable-options") {
      return ArgumentError{"Unrecognized option to `Z`"};
    }
    unstable_allowed = true;
  }

  // 2. Unstable options without the gate.
  if (!unstable_allowed) {
    // Searched in this order, not in the order typed: `--shuffle --fail-fast` is refused for
    // `fail-fast`. `shuffle-seed` is tested apart because its message says option, not flag.
    constexpr std::array<std::string_view, 6> unstable_flags{
        "force-run-in-process", "exclude-should-panic", "fail-fast",
        "report-time",          "ensure-time",          "shuffle"};
    for (const std::string_view flag : unstable_flags) {
      if (m.given(flag)) {
        return ArgumentError{nightly_only(flag, "flag")};
      }
    }
    if (m.given("shuffle-seed")) {
      return ArgumentError{nightly_only("shuffle-seed", "option")};
    }
  } else {
    settings.force_run_in_process = m.given("force-run-in-process");
    settings.exclude_should_panic = m.given("exclude-should-panic");
    settings.fail_fast = m.given("fail-fast");
  }

  // 3. Run times.
  if (unstable_allowed && (m.given("report-time") || m.given("ensure-time"))) {
    // Either option turns the time settings on; the argument tells whether the limits are to be
    // enforced as well.
    settings.time_settings = read_time_settings(m.given("ensure-time"), environment);
  }

  // 4 and 5. Shuffling.
  if (unstable_allowed) {
    // The shuffle variables are read only behind the gate; without `-Z unstable-options` they have
    // no effect here and cause no error.
    settings.shuffle =
        m.given("shuffle") || set_to_other_than_zero(environment, variables::shuffle);
    // The option goes before the variable, which is not even read when the option is given.
    // Storing a seed does not set settings.shuffle.
    if (const std::optional<std::string> seed = m.value("shuffle-seed")) {
      const internal::DecimalNumber parsed = internal::parse_decimal_u64(*seed);
      if (!parsed.value) {
        return ArgumentError{"argument for --shuffle-seed must be a number (error: " +
                             std::string(parsed.error) + ")"};
      }
      settings.shuffle_seed = *parsed.value;
    } else if (const std::optional<std::string> variable =
                   read_text_variable(environment, variables::shuffle_seed)) {
      const internal::DecimalNumber parsed = internal::parse_decimal_u64(*variable);
      if (!parsed.value) {
        // A bad seed in the variable panics, while a bad one on the command line comes back as an
        // ArgumentError for the caller to print.
        platform::panic(
            std::string(variables::shuffle_seed) + " is `" + *variable + "`, should be a number.",
            QUELT_HERE);
      }
      settings.shuffle_seed = *parsed.value;
    }
  }

  // 6 and 7. Plain flags, skip patterns and the log file.
  const bool bench = m.given("bench");
  settings.run_benchmarks = bench;
  // `--bench` alone switches tests off, and `--bench --test` keeps both. `--test` alone changes
  // nothing, since tests are on without `--bench`.
  settings.run_tests = !bench || m.given("test");
  settings.exact = m.given("exact");
  settings.list = m.given("list");
  settings.skip = m.occurrences[m.index("skip")];
  settings.logfile = m.value("logfile");

  // 8. Ignored tests.
  const bool include_ignored = m.given("include-ignored");
  const bool only_ignored = m.given("ignored");
  if (include_ignored && only_ignored) {
    return ArgumentError{"the options --include-ignored and --ignored are mutually exclusive"};
  }
  settings.ignored_mode = include_ignored ? IgnoredMode::Include
                          : only_ignored  ? IgnoredMode::Only
                                          : IgnoredMode::Exclude;

  // 9 and 10. Filters and capture.
  settings.filters = m.free;
  // Any one of the three is enough, so the variable can turn capture off but cannot turn it back
  // on against a flag. `nocapture` is the hidden spelling.
  settings.no_capture = m.given("nocapture") || m.given("no-capture") ||
                        set_to_other_than_zero(environment, variables::no_capture);

  // 11. Test threads.
  if (const std::optional<std::string> threads = m.value("test-threads")) {
    const internal::DecimalNumber parsed = internal::parse_decimal_u64(*threads);
    // The second test matters where size_t is narrower than 64 bits: a number that parsed but does
    // not fit would be cut by the cast below. It has no parse error of its own, hence the choice
    // of message.
    if (!parsed.value || *parsed.value > std::numeric_limits<std::size_t>::max()) {
      return ArgumentError{
          "argument for --test-threads must be a number > 0 (error: " +
          std::string(parsed.value ? internal::number_errors::too_large : parsed.error) + ")"};
    }
    if (*parsed.value == 0) {
      return ArgumentError{"argument for --test-threads must not be 0"};
    }
    // Assigned only when the option is given; QUELT_TEST_THREADS is not consulted in this step.
    settings.test_threads = static_cast<std::size_t>(*parsed.value);
  }

  // 12. Colour.
  if (const std::optional<std::string> color = m.value("color")) {
    if (*color == "auto") {
      settings.color = ColorMode::Auto;
    } else if (*color == "always") {
      settings.color = ColorMode::Always;
    } else if (*color == "never") {
      settings.color = ColorMode::Never;
    } else {
      return ArgumentError{"argument for --color must be auto, always, or never (was " + *color +
                           ")"};
    }
  }

  // 13. Format.
  if (const std::optional<std::string> format = m.value("format")) {
    if (*format == "pretty") {
      settings.format = ReportFormat::Pretty;
    } else if (*format == "terse") {
      settings.format = ReportFormat::Terse;
    } else if (*format == "json" || *format == "junit") {
      // The gate here depends on the value of the option, so step 2, which looks only at names,
      // cannot catch it.
      if (!unstable_allowed) {
        return ArgumentError{nightly_only(*format, "format")};
      }
      settings.format = *format == "json" ? ReportFormat::Json : ReportFormat::Junit;
    } else {
      return ArgumentError{"argument for --format must be pretty, terse, json or junit (was " +
                           *format + ")"};
    }
  } else {
    // `--quiet` counts only when `--format` is absent: `--quiet --format=pretty` gives the pretty
    // form.
    settings.format = m.given("quiet") ? ReportFormat::Terse : ReportFormat::Pretty;
  }

  // 14 and 15.
  settings.show_output = m.given("show-output");
  // What test runners ask for through the environment, after the command
  // line has been found good.
  if (std::optional<ArgumentError> error = apply_runner_variables(settings, environment)) {
    return *error;
  }
  // Placed after the last check, so that a command line refused with an error does not print the
  // warning as well. It goes straight to standard error, even when the caller has supplied its own
  // reader and help target.
  if (settings.logfile) {
    // Best effort, and deliberately without a line feed.
    (void)platform::write_all(STDERR_FILENO, "warning: `--logfile` is deprecated");
  }
  return settings;
}

}  // namespace

// The span refers to static storage and stays valid for the whole process. The hidden spelling is
// not in it, which keeps it out of the help.
std::span<const OptionEntry> option_table() { return options; }

// Without a program name the usage line shows `...` in its place. The rows come from `table`, but
// the closing text is the same for any table.
std::string render_help(std::optional<std::string_view> program,
                        std::span<const OptionEntry> table) {
  std::string text = "Usage: ";
  text += program ? *program : "...";
  text += " [OPTIONS] [FILTERS...]\n\nOptions:\n";
  const bool any_short_name = std::any_of(
      table.begin(), table.end(), [](const OptionEntry& e) { return !e.short_name.empty(); });
  for (const OptionEntry& entry : table) {
    text += render_entry(entry, any_short_name);
    text += '\n';
  }
  text += "\n\n";
  text += closing_text;
  return text;
}

ParseOutcome parse_arguments(std::span<const std::string> arguments,
                             const EnvironmentReader& environment, OutputTarget& help_output) {
  // Built on the first call and shared by later ones; the Matched that scan returns points into
  // it.
  static const ScanTable table;
  auto scanned = scan(arguments, table);
  if (auto* error = std::get_if<ArgumentError>(&scanned)) {
    return *error;
  }
  const Matched& matched = std::get<Matched>(scanned);
  // Tested before any value is checked: `--help --color=blue` prints the help, and the bad colour
  // goes unreported.
  if (matched.given("help")) {
    std::optional<std::string_view> program;
    if (!arguments.empty()) {
      program = arguments.front();
    }
    // A failed write becomes an ArgumentError, so the caller handles it like any other refused
    // command line and no exception leaves for it.
    try {
      help_output.write(render_help(program, option_table()));
    } catch (const std::system_error& error) {
      return ArgumentError{"failed to write the help: " + internal::describe_io_error(error)};
    }
    return HelpShown{};
  }
  auto derived = derive_settings(matched, environment);
  if (auto* error = std::get_if<ArgumentError>(&derived)) {
    return *error;
  }
  return std::get<RunSettings>(std::move(derived));
}

// The form for a real run: the process environment, with the help going to standard output. The
// target lives only for this call, which is enough because nothing but the help is written to it.
ParseOutcome parse_arguments(std::span<const std::string> arguments) {
  StdoutTarget help_output;
  return parse_arguments(arguments, process_environment(), help_output);
}

}  // namespace quelt::harness
