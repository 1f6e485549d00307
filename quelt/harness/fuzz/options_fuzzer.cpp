// Fuzzes the command-line parser: the input is an argument vector, the
// arguments separated by NUL bytes (the first is the program path). Parsing
// must end in exactly one of help, an error text or settings, never crash,
// and write the help exactly when it reports help shown.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "quelt/harness/reports/console_report.hpp"
#include "quelt/harness/frontend/options.hpp"

namespace {

class StringTarget final : public quelt::harness::OutputTarget {
 public:
  void write(std::string_view piece) override { text.append(piece); }
  std::string text;
};

// Unstable options are allowed, so that their derivation is reached too; the
// variables that stop the process fatally are left unset.
std::optional<std::string> fuzz_environment(std::string_view name) {
  if (name == "QUELT_ALLOW_UNSTABLE") {
    return std::string("1");
  }
  return std::nullopt;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> arguments;
  if (!input.empty()) {
    std::size_t start = 0;
    while (true) {
      const std::size_t end = input.find('\0', start);
      arguments.emplace_back(input.substr(start, end - start));
      if (end == std::string_view::npos) {
        break;
      }
      start = end + 1;
    }
  }
  StringTarget help;
  const quelt::harness::ParseOutcome outcome =
      quelt::harness::parse_arguments(arguments, fuzz_environment, help);
  const bool help_shown = std::holds_alternative<quelt::harness::HelpShown>(outcome);
  if (help_shown == help.text.empty()) {
    std::abort();
  }
  if (const auto* error = std::get_if<quelt::harness::ArgumentError>(&outcome)) {
    if (error->text.empty()) {
      std::abort();
    }
  }
  return 0;
}
