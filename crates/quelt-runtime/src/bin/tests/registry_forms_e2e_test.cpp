// End-to-end runs of the registration forms beside QUELT_TEST.
#include <gtest/gtest.h>

#include "testing/process_runner.hpp"

namespace {}  // namespace
