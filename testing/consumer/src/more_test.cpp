#include <cstdlib>
#include <string_view>

#include "quelt/test.hpp"

namespace more {

// The property passed through reaches the test.
QUELT_TEST(sees_the_environment) {
  const char* greeting = std::getenv("CONSUMER_GREETING");
  QUELT_ASSERT(greeting != nullptr && std::string_view(greeting) == "hello world");
}

}  // namespace more
