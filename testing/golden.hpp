// Golden files for end-to-end tests: whole outputs compared with files kept
// in the repository. Setting QUELT_UPDATE_GOLDENS=1 rewrites the files from
// the actual outputs instead; review the difference before committing it.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace quelt::testing {

// The whole content of a file; empty when it cannot be read.
inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Expects `actual` to equal the golden file at `path` (or rewrites it).
inline void expect_golden(const std::filesystem::path& path, const std::string& actual) {
  if (const char* update = std::getenv("QUELT_UPDATE_GOLDENS");
      update != nullptr && std::string_view(update) == "1") {
    std::ofstream(path, std::ios::binary) << actual;
    return;
  }
  ASSERT_TRUE(std::filesystem::exists(path)) << "missing golden file " << path;
  EXPECT_EQ(actual, read_file(path)) << "golden file " << path;
}

}  // namespace quelt::testing
