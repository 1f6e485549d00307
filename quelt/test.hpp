// The one header a test file includes: registration (QUELT_TEST,
// QUELT_TEST_RESULT, QUELT_BENCH and their attributes), assertions
// (QUELT_ASSERT, QUELT_ASSERT_EQ, QUELT_ASSERT_NE, quelt::panic) and the
// thread helper (quelt::spawn). Link the CMake target quelt::test_main for a
// ready main, or quelt::test and call quelt::harness::run_registered_tests
// from a main of your own through quelt::platform::runtime_start.
#pragma once

// Under an older standard, one line that says so instead of pages of
// errors: a missing include is the one error both g++ and clang++ stop at,
// so its name carries the message.
#if __cplusplus < 202002L
#include "quelt needs C++20 - compile with -std=c++20 or later"
#else

#include "quelt/harness/authoring/assertions.hpp"
#include "quelt/harness/authoring/registry.hpp"
#include "quelt/harness/authoring/test_thread.hpp"

#endif
