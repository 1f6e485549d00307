/*
 * Turns environment variables into run settings on top of what the command line already gave.
 * apply_runner_variables reads the shard pair first and stops at the first error, so a failed call
 * can leave the settings partly filled. Number variables go through first_set, which picks a name
 * or its alias, and then shard_number, which parses the text. Path variables are taken as raw
 * bytes. The filter is the one value that yields to the command line.
 */
#include "quelt/harness/frontend/runner_variables.hpp"

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "quelt/harness/internal/number.hpp"
#include "quelt/harness/internal/utf8.hpp"

namespace quelt::harness {
namespace {

// A variable's value and the name it was read under.
struct NamedValue {
  std::string_view name;
  std::string value;
};

// The first of `names` that is set.
std::optional<NamedValue> first_set(const EnvironmentReader& environment,
                                    std::initializer_list<std::string_view> names) {
  // A variable set to empty text still counts as set here, so it hides the alias after it and goes
  // on to the number parser.
  for (const std::string_view name : names) {
    if (std::optional<std::string> value = environment(name)) {
      return NamedValue{name, std::move(*value)};
    }
  }
  return std::nullopt;
}

// A path variable: unset, empty or not, as the raw bytes it holds.
std::optional<std::string> path_variable(const EnvironmentReader& environment,
                                         std::string_view name) {
  std::optional<std::string> value = environment(name);
  if (value && value->empty()) {
    return std::nullopt;
  }
  return value;
}

// `what` completes the error sentence: with "a number > 0" and the value x, the text reads "...
// must be a number > 0, was `x`". The value is raw bytes, so it is made printable with lossy_utf8
// first.
std::variant<std::uint64_t, ArgumentError> shard_number(const NamedValue& variable,
                                                        std::string_view what) {
  const internal::DecimalNumber parsed = internal::parse_decimal_u64(variable.value);
  if (!parsed.value) {
    return ArgumentError{std::string(variable.name) + " must be " + std::string(what) + ", was `" +
                         internal::lossy_utf8(variable.value) +
                         "` (error: " + std::string(parsed.error) + ")"};
  }
  return *parsed.value;
}

std::variant<std::optional<Shard>, ArgumentError> read_shard(const EnvironmentReader& environment) {
  const std::optional<NamedValue> total =
      first_set(environment, {variables::total_shards, variables::gtest_total_shards});
  const std::optional<NamedValue> index =
      first_set(environment, {variables::shard_index, variables::gtest_shard_index});
  if (!total && !index) {
    return std::nullopt;
  }
  // The message names the variable that was found, perhaps an alias, but gives the absent one by
  // its main name.
  if (!index) {
    return ArgumentError{std::string(total->name) + " is set without " +
                         std::string(variables::shard_index)};
  }
  if (!total) {
    return ArgumentError{std::string(index->name) + " is set without " +
                         std::string(variables::total_shards)};
  }
  Shard shard;
  auto total_number = shard_number(*total, "a number > 0");
  if (auto* error = std::get_if<ArgumentError>(&total_number)) {
    return *error;
  }
  shard.total = std::get<std::uint64_t>(total_number);
  // Tested before the index is compared: with a total of 0 every index would fail below, and the
  // message would blame the index instead.
  if (shard.total == 0) {
    return ArgumentError{std::string(total->name) + " must not be 0"};
  }
  auto index_number = shard_number(*index, "a number");
  if (auto* error = std::get_if<ArgumentError>(&index_number)) {
    return *error;
  }
  shard.index = std::get<std::uint64_t>(index_number);
  // With a total of 3 the indexes 0, 1 and 2 pass and 3 is rejected. This upholds the rule stated
  // on Shard, without which a shard could match no rank and run nothing.
  if (shard.index >= shard.total) {
    return ArgumentError{std::string(index->name) + " (" + std::to_string(shard.index) +
                         ") must be less than " + std::string(total->name) + " (" +
                         std::to_string(shard.total) + ")"};
  }
  return shard;
}

}  // namespace

std::optional<ArgumentError> apply_runner_variables(RunSettings& settings,
                                                    const EnvironmentReader& environment) {
  auto shard = read_shard(environment);
  if (auto* error = std::get_if<ArgumentError>(&shard)) {
    return *error;
  }
  settings.shard = std::get<std::optional<Shard>>(shard);
  settings.shard_status_file = path_variable(environment, variables::shard_status_file);
  settings.premature_exit_file = path_variable(environment, variables::premature_exit_file);
  settings.xml_output_file = path_variable(environment, variables::xml_output_file);
  // When the command line has filters the variable is not even read, so bad bytes in it cannot
  // stop such a run.
  if (settings.filters.empty()) {
    // Bytes that are not text cannot be matched against names: like such a
    // filter on the command line, they end the run rather than select all.
    if (std::optional<std::string> filter = environment(variables::runner_filter);
        filter && !filter->empty()) {
      if (!internal::is_valid_utf8(*filter)) {
        return ArgumentError{std::string(variables::runner_filter) +
                             " is not valid UTF-8 text and cannot be read as a filter"};
      }
      settings.filters.push_back(std::move(*filter));
    }
  }
  // Only the exact text 1 counts, and the flag is only ever raised, so a fail_fast already set by
  // the command line survives.
  if (read_text_variable(environment, variables::runner_fail_fast) == "1") {
    settings.fail_fast = true;
  }
  const std::optional<std::string> no_color = environment(variables::no_color);
  settings.no_color = no_color && !no_color->empty();
  const std::optional<std::string> list_test_kind = environment(variables::list_test_kind);
  settings.list_test_kind = list_test_kind && !list_test_kind->empty();
  return std::nullopt;
}

}  // namespace quelt::harness
