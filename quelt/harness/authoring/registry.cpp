#include "quelt/harness/authoring/registry.hpp"

#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <deque>
#include <exception>
#include <string>
#include <string_view>
#include <tuple>

#include "quelt/harness/frontend/driver.hpp"
#include "quelt/harness/internal/name_sort.hpp"
#include "quelt/harness/authoring/registered_tests.hpp"
#include "quelt/harness/authoring/test_descriptor.hpp"
#include "quelt/platform/io.hpp"
#include "quelt/platform/panic.hpp"
#include "quelt/platform/process_start.hpp"
#include "quelt/platform/source_position.hpp"

namespace quelt::harness {
namespace {

using registration::Record;

// The registration sections of the modules that registered tests: the
// executable's, and each shared library's that was loaded with the
// executable. Filled while the modules' static objects are made, before
// main, so it holds no object that needs a constructor itself.
struct ModuleRecords {
  const Record* begin;
  const Record* end;
};
constexpr std::size_t module_limit = 256;
constinit ModuleRecords modules[module_limit] = {};
constinit std::size_t module_count = 0;
constinit bool modules_left_out = false;

// Every module's records as one table: record i of the first module, then
// of the next. There is nearly always one module, and a handful at most.
class RecordTable {
 public:
  RecordTable() {
    for (std::size_t m = 0; m < module_count; ++m) {
      size_ += static_cast<std::size_t>(modules[m].end - modules[m].begin);
    }
  }
  [[nodiscard]] std::size_t size() const noexcept { return size_; }
  [[nodiscard]] const Record& operator[](std::size_t index) const noexcept {
    std::size_t m = 0;
    for (auto count = static_cast<std::size_t>(modules[0].end - modules[0].begin); index >= count;
         count = static_cast<std::size_t>(modules[m].end - modules[m].begin)) {
      index -= count;
      ++m;
    }
    return modules[m].begin[index];
  }

 private:
  std::size_t size_ = 0;
};

static_assert(sizeof(Record) == 11 * sizeof(std::uint32_t),
              "the record's words, as the macros write them");

// What a field of a record refers to: the field's own address plus the
// offset it holds.
const char* referent(const std::int32_t& field) {
  return reinterpret_cast<const char*>(
      reinterpret_cast<std::uintptr_t>(&field) +
      static_cast<std::uintptr_t>(static_cast<std::intptr_t>(field)));
}

TestDescriptor describe(const Record& record) {
  if ((record.flags & registration::record_descriptor) != 0) {
    return *reinterpret_cast<const TestDescriptor*>(referent(record.entry));
  }
  const char* const texts = referent(record.texts);
  const std::string_view name(texts, record.name_size);
  const std::string_view ignore_message(texts + record.name_size, record.ignore_message_size);
  const std::string_view expected(texts + record.name_size + record.ignore_message_size,
                                  record.expected_text_size);
  TestDescriptor test{
      .name = name,
      .ignore = (record.flags & registration::record_ignore) != 0,
      .source_path = std::string_view(referent(record.path), record.path_size),
      .start_line = record.line,
      .start_col = record.column,
      .end_line = record.line,
      .end_col = std::size_t{record.column} + record.name_length,
      .test_kind = static_cast<TestKind>((record.flags >> registration::record_kind_shift) & 0xFFU),
  };
  if ((record.flags & registration::record_ignore_message) != 0) {
    test.ignore_message = ignore_message;
  }
  if ((record.flags & registration::record_expected_text) != 0) {
    test.should_panic = ExpectPanicContaining{expected};
  } else if ((record.flags & registration::record_should_panic) != 0) {
    test.should_panic = ExpectPanic{};
  }
  const auto entry = reinterpret_cast<std::uintptr_t>(referent(record.entry));
  if ((record.flags & registration::record_group) != 0) {
    // Each case of a group gets its own entry (see registered_tests).
  } else if ((record.flags & registration::record_benchmark) != 0) {
    test.run = reinterpret_cast<BenchEntry>(entry);
  } else {
    test.run = reinterpret_cast<TestEntry>(entry);
  }
  return test;
}

std::string position_text(const TestDescriptor& test) {
  return platform::to_string(platform::SourcePosition{test.source_path,
                                                      static_cast<std::uint32_t>(test.start_line),
                                                      static_cast<std::uint32_t>(test.start_col)});
}

// The cases of the groups, expanded: each case's test name lies in `names`
// from `start` on.
struct ExpandedCase {
  std::uint32_t record;
  std::uint32_t index;
  std::size_t start;
  std::size_t size;
};

const registration::Group& group_of(const Record& record) {
  return *reinterpret_cast<const registration::Group*>(referent(record.entry));
}

[[noreturn]] void stop_before_the_run(const std::string& error) {
  (void)platform::write_all(STDERR_FILENO, "error: " + error + "\n");
  platform::exit_process(platform::exit_failure);
}

// A case name as an error shows it: bytes outside printable ASCII escaped.
std::string shown(std::string_view text) {
  std::string out;
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x20 && byte < 0x7F) {
      out += c;
    } else {
      constexpr char digits[] = "0123456789abcdef";
      out += "\\x";
      out += digits[byte >> 4U];
      out += digits[byte & 0xFU];
    }
  }
  return out;
}

// The groups' cases, one after another, in record order: their names (the
// group's name, "::" and the case's) written to `names`. A group without
// cases or a case whose name a test name cannot hold ends the process.
std::vector<ExpandedCase> expand_groups(const RecordTable& records, std::string& names) {
  std::vector<ExpandedCase> cases;
  for (std::size_t r = 0; r < records.size(); ++r) {
    const Record& record = records[r];
    if ((record.flags & registration::record_group) == 0) {
      continue;
    }
    const registration::Group& group = group_of(record);
    const std::string_view group_name(referent(record.texts), record.name_size);
    const std::size_t size = group.size();
    // (Messages are appended piece by piece: g++ 12 at -O3 warns falsely
    // about a literal + std::string.)
    if (size == 0) {
      std::string error = "`";
      error += group_name;
      error += "` at ";
      error += position_text(describe(record));
      error += " has no cases: its table is empty";
      stop_before_the_run(error);
    }
    for (std::size_t index = 0; index < size; ++index) {
      const registration::CaseName name = group.name(index);
      if (name.named && !registration::is_case_name(name.text)) {
        std::string error = "case ";
        error += std::to_string(index);
        error += " of `";
        error += group_name;
        error += "` at ";
        error += position_text(describe(record));
        error += " is named `";
        error += shown(std::string_view(name.text.data(), name.text.size()));
        error +=
            "`, which a test name cannot hold: a case name is one or more ASCII letters, "
            "digits, `_`, `-`, `.`, `+` and `=`";
        stop_before_the_run(error);
      }
      const std::size_t start = names.size();
      names.append(group_name);
      names.append("::");
      if (name.named) {
        names.append(name.text.data(), name.text.size());
      } else {
        names.append(std::to_string(index));
      }
      cases.push_back({static_cast<std::uint32_t>(r), static_cast<std::uint32_t>(index), start,
                       names.size() - start});
    }
  }
  return cases;
}

// Where the names of expanded cases live: as long as the descriptors that
// refer to them, that is until the process ends.
std::string& names_for_the_process() {
  static auto* const kept = new std::deque<std::string>();  // never freed
  return kept->emplace_back();
}

}  // namespace

namespace registration {

void add_module_records(const Record* begin, const Record* end) noexcept {
  if (begin == nullptr || end == nullptr || begin >= end) {
    return;
  }
  for (std::size_t m = 0; m < module_count; ++m) {
    if (modules[m].begin == begin) {
      return;  // the module is known already
    }
  }
  if (module_count == module_limit) {
    modules_left_out = true;
    return;
  }
  modules[module_count++] = {begin, end};
}

bool is_case_name(TextView name) {
  if (name.empty()) {
    return false;
  }
  return std::all_of(name.begin(), name.end(), [](char c) {
    return is_name_character(c) || c == '-' || c == '.' || c == '+' || c == '=';
  });
}

TestResult run_fixture(const FixtureSteps& steps, const FixturePosition& where) {
  // A set-up that fails leaves no object to tear down.
  void* const test = steps.set_up();
  std::exception_ptr failure;
  try {
    steps.body(test);
  } catch (...) {
    failure = std::current_exception();
  }
  if (!failure) {
    steps.tear_down(test);
    return TestResult::success();
  }
  try {
    steps.tear_down(test);
  } catch (const TestSkipped&) {
    // The body's failure stands.
  } catch (...) {
    // The body's failure is the test's; the tear-down's is reported beside it.
    (void)platform::report_escaped_exception(
        std::current_exception(),
        platform::SourcePosition{std::string_view(where.path.data(), where.path.size()), where.line,
                                 where.column});
  }
  std::rethrow_exception(failure);
}

}  // namespace registration

void throw_skip(TextView reason) { throw TestSkipped{std::string(reason.data(), reason.size())}; }

std::vector<TestDescriptor> registered_tests() {
  if (modules_left_out) {
    stop_before_the_run("more than " + std::to_string(module_limit) +
                        " modules of this process register tests: the tests of the others "
                        "cannot be run");
  }
  const RecordTable records;
  // The names are sorted first, read where they lie; the descriptors are
  // made once, in name order. A group's cases are named after it as it is
  // expanded; their positions come after the records'.
  std::vector<internal::NamedPosition> names;
  names.reserve(records.size());
  bool has_groups = false;
  for (std::size_t i = 0; i < records.size(); ++i) {
    const Record& record = records[i];
    if ((record.flags & registration::record_group) != 0) {
      has_groups = true;
      continue;
    }
    const std::string_view name =
        (record.flags & registration::record_descriptor) != 0
            ? reinterpret_cast<const TestDescriptor*>(referent(record.entry))->name
            : std::string_view(referent(record.texts), record.name_size);
    names.push_back(
        {name.data(), static_cast<std::uint32_t>(name.size()), static_cast<std::uint32_t>(i)});
  }
  std::vector<ExpandedCase> cases;
  if (has_groups) {
    std::string& case_names = names_for_the_process();
    cases = expand_groups(records, case_names);
    names.reserve(names.size() + cases.size());
    for (std::size_t k = 0; k < cases.size(); ++k) {
      names.push_back({case_names.data() + cases[k].start,
                       static_cast<std::uint32_t>(cases[k].size),
                       static_cast<std::uint32_t>(records.size() + k)});
    }
  }
  internal::sort_by_name(names);

  const auto describe_at = [&](const internal::NamedPosition& named) {
    if (named.position < records.size()) {
      return describe(records[named.position]);
    }
    const ExpandedCase& expanded = cases[named.position - records.size()];
    const Record& record = records[expanded.record];
    TestDescriptor test = describe(record);
    test.name = named.name();
    test.run = CaseEntry{group_of(record).run, expanded.index};
    return test;
  };

  const auto same_name = [](const internal::NamedPosition& a, const internal::NamedPosition& b) {
    return a.name() == b.name();
  };
  if (const auto first = std::adjacent_find(names.begin(), names.end(), same_name);
      first != names.end()) {
    // The two earliest positions of the first name registered twice, so
    // that the error reads the same whatever the link order.
    auto end = first;
    while (end != names.end() && end->name() == first->name()) {
      ++end;
    }
    std::vector<TestDescriptor> twins;
    for (auto it = first; it != end; ++it) {
      twins.push_back(describe_at(*it));
    }
    const auto case_index = [](const TestDescriptor& test) {
      const auto* test_case = std::get_if<CaseEntry>(&test.run);
      return test_case != nullptr ? test_case->index : 0;
    };
    std::sort(twins.begin(), twins.end(), [&](const TestDescriptor& a, const TestDescriptor& b) {
      return std::tuple(a.source_path, a.start_line, a.start_col, case_index(a)) <
             std::tuple(b.source_path, b.start_line, b.start_col, case_index(b));
    });
    const std::string where = position_text(twins[0]);
    if (where == position_text(twins[1]) && std::holds_alternative<CaseEntry>(twins[0].run)) {
      // Two cases of one table.
      stop_before_the_run("the test name `" + std::string(first->name()) +
                          "` is registered more than once: by cases " +
                          std::to_string(case_index(twins[0])) + " and " +
                          std::to_string(case_index(twins[1])) + " of the table at " + where);
    }
    stop_before_the_run("the test name `" + std::string(first->name()) +
                        "` is registered more than once: at " + where + " and at " +
                        position_text(twins[1]));
  }

  std::vector<TestDescriptor> tests;
  tests.reserve(names.size());
  for (const internal::NamedPosition& name : names) {
    tests.push_back(describe_at(name));
  }
  return tests;
}

void run_registered_tests() { harness_entry(registered_tests()); }

}  // namespace quelt::harness
