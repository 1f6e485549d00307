/*
 * Holds the UTF-8 decoder and the lossy conversion built on it to tables of byte strings. Two
 * tests look at whole converted texts, the last at single decoding steps, whose length tells a
 * caller how far to move on.
 */
#include "quelt/harness/internal/utf8.hpp"

#include <gtest/gtest.h>

#include <string>

namespace quelt::harness::internal {
namespace {

TEST(LossyUtf8, ReplacesEachMaximalIllFormedPrefixOnce) {
  struct Case {
    std::string bytes;
    std::string text;
  };
  const std::string r = "\xEF\xBF\xBD";
  // The literal with FF is split before the b because a hex escape takes in every hex digit that
  // follows, and b is one.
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
    // Text is valid exactly when the conversion leaves it unchanged.
    EXPECT_EQ(is_valid_utf8(c.bytes), c.bytes == c.text);
    EXPECT_TRUE(is_valid_utf8(lossy_utf8(c.bytes)));
  }
}

// Bytes below 0x80 are whole characters. From 0x80 up, a lone byte is a stray continuation, a lead
// without its followers or a byte UTF-8 does not use, so each gives one replacement.
TEST(LossyUtf8, EveryByteValueAloneDecodesToOneCharacter) {
  for (int value = 0; value < 256; ++value) {
    const std::string byte(1, static_cast<char>(value));
    EXPECT_EQ(lossy_utf8(byte), value < 0x80 ? byte : std::string("\xEF\xBF\xBD")) << value;
  }
}

TEST(DecodeUtf8Step, GivesCodePointsAndIllFormedLengths) {
  struct Case {
    std::string bytes;
    std::size_t at;
    Utf8Step step;
  };
  // The valid rows sit at the edges where the sequence length changes, such as 0x7F and 0x80 or
  // 0x7FF and 0x800, just below the surrogates at 0xD7FF, and at the upper limit 0x10FFFF.
  const Case cases[] = {
      {"A", 0, {1, U'A', true}},
      {"\x7F", 0, {1, 0x7F, true}},
      {"\xC2\x80", 0, {2, 0x80, true}},
      {"x\xC3\xA9", 1, {2, 0xE9, true}},
      {"\xDF\xBF", 0, {2, 0x7FF, true}},
      {"\xE0\xA0\x80", 0, {3, 0x800, true}},
      {"\xED\x9F\xBF", 0, {3, 0xD7FF, true}},
      {"\xEF\xBF\xBD", 0, {3, 0xFFFD, true}},
      {"\xF0\x90\x80\x80", 0, {4, 0x10000, true}},
      {"\xF0\x9F\x98\x80", 0, {4, 0x1F600, true}},
      {"\xF4\x8F\xBF\xBF", 0, {4, 0x10FFFF, true}},
      {"\xF0\x9F\x98", 0, {3, 0xFFFD, false}},
      {"\xED\xA0\x80", 0, {1, 0xFFFD, false}},
      {"\xFF", 0, {1, 0xFFFD, false}},
      {"ab", 2, {0, 0xFFFD, false}},  // at the end: empty
      {"", 0, {0, 0xFFFD, false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes);
    const Utf8Step step = decode_utf8_step(c.bytes, c.at);
    EXPECT_EQ(step.length, c.step.length);
    EXPECT_EQ(static_cast<unsigned>(step.code_point), static_cast<unsigned>(c.step.code_point));
    EXPECT_EQ(step.valid, c.step.valid);
  }
}

}  // namespace
}  // namespace quelt::harness::internal
