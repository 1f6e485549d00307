/*
 * Checks the replacement of ill-formed UTF-8 and that the validity test agrees with it.
 */
#include "harness/internal/utf8.hpp"

#include <gtest/gtest.h>

#include <string>

namespace quelt::harness::internal {
namespace {

TEST(LossyUtf8, ReplacesEachMaximalIllFormedPrefixOnce) {
  struct Case {
    std::string bytes;
    std::string text;
  };
  // U+FFFD in UTF-8. The number of copies matters: E2 82 begins a well-formed sequence and gives
  // one, whereas 80 cannot follow E0, so each byte of E0 80 80 gives its own.
  const std::string r = "\xEF\xBF\xBD";
  const Case cases[] = {
      {"", ""},
      {"plain\n", "plain\n"},
      {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
      {"a\xFF"
       "b",
       "a" + r + "b"},
      {"\xC0\x80", r + r},                  // overlong forms never start a sequence
      {"\xE0\x80\x80", r + r + r},          // overlong three-byte form
      {"\xED\xA0\x80", r + r + r},          // surrogate
      {"\xF4\x90\x80\x80", r + r + r + r},  // above U+10FFFF
      {"\xE2\x82", r},                      // truncated at the end: one replacement
      {"\xE2\x82x", r + "x"},
      {"\xF0\x9F\x98", r},
      {"\x80\xBF", r + r},  // stray continuation bytes
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes);
    EXPECT_EQ(lossy_utf8(c.bytes), c.text);
    // Input is valid exactly when the conversion leaves it unchanged.
    EXPECT_EQ(is_valid_utf8(c.bytes), c.bytes == c.text);
    EXPECT_TRUE(is_valid_utf8(lossy_utf8(c.bytes)));
  }
}

TEST(LossyUtf8, EveryByteValueAloneDecodesToOneCharacter) {
  for (int value = 0; value < 256; ++value) {
    const std::string byte(1, static_cast<char>(value));
    // From 0x80 up a byte is a continuation, an unfinished start or never legal, so alone it is
    // replaced.
    EXPECT_EQ(lossy_utf8(byte), value < 0x80 ? byte : std::string("\xEF\xBF\xBD")) << value;
  }
}

}  // namespace
}  // namespace quelt::harness::internal
