#include "harness/registry.hpp"

#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <tuple>

#include "harness/driver.hpp"
#include "harness/registered_tests.hpp"
#include "platform/io.hpp"
#include "platform/process_start.hpp"
#include "platform/source_position.hpp"

// The bounds of the registration section, defined by the linker when at
// least one test is registered.
extern "C" {
extern const quelt::harness::registration::Record __start_quelt_tests [[gnu::weak]][];
extern const quelt::harness::registration::Record __stop_quelt_tests [[gnu::weak]][];
}

namespace quelt::harness {
namespace {

using registration::Record;

static_assert(sizeof(Record) == 11 * sizeof(std::uint32_t), "the record's words, as the macros write them");

// What a field of a record refers to: the field's own address plus the
// offset it holds.
const char* referent(const std::int32_t& field) {
  return reinterpret_cast<const char*>(reinterpret_cast<std::uintptr_t>(&field) +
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
  const void* const entry = referent(record.entry);
  if ((record.flags & registration::record_benchmark) != 0) {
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

}  // namespace

std::vector<TestDescriptor> registered_tests() {
  std::vector<TestDescriptor> tests;
  if (__start_quelt_tests != nullptr && __stop_quelt_tests != nullptr) {
    tests.reserve(static_cast<std::size_t>(__stop_quelt_tests - __start_quelt_tests));
    for (const Record* record = __start_quelt_tests; record != __stop_quelt_tests; ++record) {
      tests.push_back(describe(*record));
    }
  }
  // Ties are ordered by position, so that a duplicate is reported the same
  // way whatever the link order.
  std::sort(tests.begin(), tests.end(), [](const TestDescriptor& a, const TestDescriptor& b) {
    return std::tie(a.name, a.source_path, a.start_line, a.start_col) <
           std::tie(b.name, b.source_path, b.start_line, b.start_col);
  });
  const auto duplicate = std::adjacent_find(
      tests.begin(), tests.end(),
      [](const TestDescriptor& a, const TestDescriptor& b) { return a.name == b.name; });
  if (duplicate != tests.end()) {
    const TestDescriptor& first = *duplicate;
    const TestDescriptor& second = *(duplicate + 1);
    (void)platform::write_all(STDERR_FILENO, "error: the test name `" + std::string(first.name) +
                                                 "` is registered more than once: at " +
                                                 position_text(first) + " and at " +
                                                 position_text(second) + "\n");
    platform::exit_process(platform::exit_failure);
  }
  return tests;
}

void run_registered_tests() { harness_entry(registered_tests()); }

}  // namespace quelt::harness
