// doctest with one test that passes: its plain run beside quelt's.
#define DOCTEST_CONFIG_IMPLEMENT_WITH_MAIN
#include <doctest/doctest.h>

TEST_CASE("plain passes") { CHECK(1 + 1 == 2); }
