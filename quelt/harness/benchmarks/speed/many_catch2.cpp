// Catch2 with the 100,000 empty tests of the speed benchmark, registered in a
// loop with the registrar its TEST_CASE macro uses: "module_{i % 100}::case_{i}".
#define CATCH_CONFIG_RUNNER
#include <catch2/catch.hpp>
#include <cstddef>
#include <string>

namespace {

constexpr std::size_t count = 100'000;
constexpr std::size_t modules = 100;

void empty() {}

}  // namespace

int main(int argc, char** argv) {
  for (std::size_t i = 0; i < count; ++i) {
    // Catch copies the name into its test case.
    const std::string name =
        "module_" + std::to_string(i % modules) + "::case_" + std::to_string(i);
    const Catch::AutoReg registered(Catch::makeTestInvoker(&empty), CATCH_INTERNAL_LINEINFO,
                                    Catch::StringRef(), Catch::NameAndTags{name});
  }
  Catch::Session session;
  const int status = session.run(argc, argv);
  // A listing ends with the number of tests listed as its status (255 at
  // most); 0 here, as the other programs end theirs, so that it counts as a
  // success.
  const bool listed = session.configData().listTests || session.configData().listTestNamesOnly;
  return listed ? 0 : status;
}
