/*
 * Turns the records that the linker gathered in one section into a list of test descriptors sorted
 * by name, and hands that list to the harness. Names are read and sorted first, while each keeps
 * the index of its record; duplicates are then looked for among neighbours, and only after that
 * are the descriptors built. A name registered twice ends the process before a test runs.
 */
#include "harness/registry.hpp"

#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <span>
#include <string>
#include <tuple>

#include "harness/driver.hpp"
#include "harness/internal/name_sort.hpp"
#include "harness/registered_tests.hpp"
#include "platform/io.hpp"
#include "platform/process_start.hpp"
#include "platform/source_position.hpp"

// The bounds of the registration section, defined by the linker when at
// least one test is registered.
extern "C" {
// Weak, so that an executable without registered tests still links; both addresses are then null.
extern const quelt::harness::registration::Record __start_quelt_tests [[gnu::weak]][];
extern const quelt::harness::registration::Record __stop_quelt_tests [[gnu::weak]][];
}

namespace quelt::harness {
namespace {

using registration::Record;

// Three signed offsets and eight unsigned words make 44 bytes; padding or an extra field would
// make the array step out of line with the section.
static_assert(sizeof(Record) == 11 * sizeof(std::uint32_t),
              "the record's words, as the macros write them");

// What a field of a record refers to: the field's own address plus the
// offset it holds.
const char* referent(const std::int32_t& field) {
  // The field must be the one inside the section, not a copy, since its address is part of the
  // sum. Widening through intptr_t keeps the sign: a field at 0x5000 holding -0x1000 refers to
  // 0x4000.
  return reinterpret_cast<const char*>(
      reinterpret_cast<std::uintptr_t>(&field) +
      static_cast<std::uintptr_t>(static_cast<std::intptr_t>(field)));
}

TestDescriptor describe(const Record& record) {
  if ((record.flags & registration::record_descriptor) != 0) {
    // Such a record has zeros in its sizes and position, so the handwritten descriptor is copied
    // whole and nothing below is read.
    return *reinterpret_cast<const TestDescriptor*>(referent(record.entry));
  }
  // The three texts lie end to end without separators, so the sizes alone divide them. With the
  // name "tests::rejects_zero" (19 bytes), no ignore message and the expected text "divide by
  // zero" (14 bytes), the expected text covers bytes 19 to 32.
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
  // The flag decides, not the size, so an empty message that was given still counts as a message.
  if ((record.flags & registration::record_ignore_message) != 0) {
    test.ignore_message = ignore_message;
  }
  if ((record.flags & registration::record_expected_text) != 0) {
    // Tested first because a record with an expected text also has record_should_panic set; in the
    // other order the text would be lost.
    test.should_panic = ExpectPanicContaining{expected};
  } else if ((record.flags & registration::record_should_panic) != 0) {
    test.should_panic = ExpectPanic{};
  }
  // The record holds one untyped reference for both kinds of entry, so the flag must pick the
  // function type that the entry really has.
  const auto entry = reinterpret_cast<std::uintptr_t>(referent(record.entry));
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
  std::span<const Record> records;
  // Without a section the span stays empty, and the steps below yield an empty list.
  if (__start_quelt_tests != nullptr && __stop_quelt_tests != nullptr) {
    records = {__start_quelt_tests, __stop_quelt_tests};
  }
  // The names are sorted first, read where they lie; the descriptors are
  // made once, in name order.
  std::vector<internal::NamedPosition> names;
  names.reserve(records.size());
  for (std::size_t i = 0; i < records.size(); ++i) {
    const Record& record = records[i];
    const std::string_view name =
        (record.flags & registration::record_descriptor) != 0
            ? reinterpret_cast<const TestDescriptor*>(referent(record.entry))->name
            : std::string_view(referent(record.texts), record.name_size);
    // The position leads back from the sorted name to its record; the name itself is a view of the
    // stored text, not a copy.
    names.push_back(
        {name.data(), static_cast<std::uint32_t>(name.size()), static_cast<std::uint32_t>(i)});
  }
  internal::sort_by_name(names);

  const auto same_name = [](const internal::NamedPosition& a, const internal::NamedPosition& b) {
    return a.name() == b.name();
  };
  // Looking at neighbours is enough because sorting has put equal names side by side.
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
      twins.push_back(describe(records[it->position]));
    }
    // A pair was found, so twins holds at least two elements and the indexes 0 and 1 used in the
    // message exist.
    std::sort(twins.begin(), twins.end(), [](const TestDescriptor& a, const TestDescriptor& b) {
      return std::tie(a.source_path, a.start_line, a.start_col) <
             std::tie(b.source_path, b.start_line, b.start_col);
    });
    (void)platform::write_all(STDERR_FILENO, "error: the test name `" + std::string(first->name()) +
                                                 "` is registered more than once: at " +
                                                 position_text(twins[0]) + " and at " +
                                                 position_text(twins[1]) + "\n");
    platform::exit_process(platform::exit_failure);
  }

  std::vector<TestDescriptor> tests;
  tests.reserve(names.size());
  for (const internal::NamedPosition& name : names) {
    tests.push_back(describe(records[name.position]));
  }
  return tests;
}

void run_registered_tests() { harness_entry(registered_tests()); }

}  // namespace quelt::harness
