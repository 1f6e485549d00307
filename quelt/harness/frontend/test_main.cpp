// The ready main of a test executable whose tests are registered with
// QUELT_TEST: the runtime start, then the registered tests as the command
// line asks.
#include "quelt/harness/authoring/registry.hpp"
#include "quelt/platform/process_start.hpp"

int main(int argc, char** argv) {
  return quelt::platform::runtime_start(quelt::harness::run_registered_tests, argc, argv);
}
