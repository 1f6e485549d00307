// doctest with the 100,000 empty tests of the speed benchmark, registered in a
// loop with the call its TEST_CASE macro makes: "module_{i % 100}::case_{i}".
#define DOCTEST_CONFIG_IMPLEMENT
#include <doctest/doctest.h>

#include <cstddef>
#include <deque>
#include <string>

namespace {

constexpr std::size_t count = 100'000;
constexpr std::size_t modules = 100;

void empty() {}

}  // namespace

int main(int argc, char** argv) {
  // doctest keeps a pointer to each name, so the names outlive the run.
  static std::deque<std::string> names;
  for (std::size_t i = 0; i < count; ++i) {
    names.push_back("module_" + std::to_string(i % modules) + "::case_" + std::to_string(i));
    doctest::detail::regTest(
        doctest::detail::TestCase(&empty, __FILE__, __LINE__,
                                  doctest_detail_test_suite_ns::getCurrentTestSuite()) *
        names.back().c_str());
  }
  doctest::Context context(argc, argv);
  return context.run();
}
