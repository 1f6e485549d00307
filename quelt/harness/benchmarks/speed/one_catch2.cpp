// Catch2 with one test that passes: its plain run beside quelt's.
#define CATCH_CONFIG_MAIN
#include <catch2/catch.hpp>

TEST_CASE("plain passes") { CHECK(1 + 1 == 2); }
