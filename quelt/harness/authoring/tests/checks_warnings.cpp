// Built only: the checks on integers of mixed signedness, the text checks
// and the printers of the standard types compile without a warning under -Wall -Wextra
// -Wsign-compare -Werror with the public header included as a user's header
// (not a system one, which would hide its warnings). The public header
// itself brings in none of the standard headers whose types it prints.
#include "quelt/test.hpp"

#if defined(_GLIBCXX_MAP) || defined(_GLIBCXX_CHRONO) || defined(_GLIBCXX_FILESYSTEM) ||   \
    defined(_GLIBCXX_TUPLE) || defined(_GLIBCXX_VECTOR) || defined(_GLIBCXX_OSTREAM) ||     \
    defined(_GLIBCXX_SET) || defined(_GLIBCXX_ARRAY) || defined(_GLIBCXX_OPTIONAL) ||       \
    defined(_GLIBCXX_VARIANT)
#error "quelt/test.hpp includes a standard header that its printers must not need"
#endif
// Nor the text and utility headers, which cost more to compile than the
// rest of the header together.
#if defined(_GLIBCXX_STRING) || defined(_GLIBCXX_STRING_VIEW) || defined(_GLIBCXX_UTILITY) || \
    defined(_GLIBCXX_TYPE_TRAITS) || defined(_GLIBCXX_CONCEPTS)
#error "quelt/test.hpp includes <string>, <string_view>, <utility> or the type traits"
#endif

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <vector>

namespace checks_warnings {

void mixed_signedness(const std::vector<int>& values, std::int64_t offset, unsigned short small);
void standard_types(const std::optional<std::map<int, std::chrono::milliseconds>>& maybe);
void texts(const char* name, char (&buffer)[8], const std::vector<char>& bytes);

void mixed_signedness(const std::vector<int>& values, std::int64_t offset, unsigned short small) {
  QUELT_ASSERT_EQ(values.size(), 3);
  QUELT_EXPECT_EQ(-1, values.size());
  QUELT_ASSERT_NE(values.size(), -1);
  QUELT_EXPECT_LT(offset, values.size());
  QUELT_ASSERT_LE(values.size(), offset);
  QUELT_EXPECT_GT(small, -1);
  QUELT_ASSERT_GE(std::uint64_t{0}, offset, "offset {}", offset);
  QUELT_EXPECT_NEAR(values.size(), offset, 1U);
}

void standard_types(const std::optional<std::map<int, std::chrono::milliseconds>>& maybe) {
  QUELT_EXPECT_EQ(maybe, std::nullopt);
  QUELT_CONTEXT("with {}", maybe);
}

void texts(const char* name, char (&buffer)[8], const std::vector<char>& bytes) {
  QUELT_ASSERT_EQ(name, buffer);
  QUELT_EXPECT_LT(buffer, "zz", "{}", name);
  QUELT_ASSERT_CONTAINS(name, "a");
  QUELT_EXPECT_STARTS_WITH(buffer, name, "{}", bytes.size());
  QUELT_ASSERT_ENDS_WITH("name", buffer);
  QUELT_EXPECT_FALSE(bytes.empty());
  QUELT_ASSERT_NEAR(bytes.size(), -1, quelt::relative(1));
  QUELT_EXPECT_THROWS((void)bytes.at(9));
}

}  // namespace checks_warnings
