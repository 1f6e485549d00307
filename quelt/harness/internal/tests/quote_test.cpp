#include "quelt/harness/internal/quote.hpp"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

#include "quelt/harness/internal/utf8.hpp"

namespace quelt::harness::internal {
namespace {

// Calls are written internal::quoted(...): unqualified, a std::string argument
// would bring std::quoted (from <iomanip>, pulled in by GoogleTest) in by
// argument-dependent lookup, and it wins overload resolution.

namespace table {
#include "quelt/harness/internal/unicode_tables.inc"
}  // namespace table

// UTF-8 for one scalar value, written out independently of the decoder.
std::string utf8(char32_t c) {
  std::string out;
  auto byte = [&out](char32_t value) {
    out += static_cast<char>(static_cast<unsigned char>(value));
  };
  if (c < 0x80) {
    byte(c);
  } else if (c < 0x800) {
    byte(0xC0 | (c >> 6));
    byte(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    byte(0xE0 | (c >> 12));
    byte(0x80 | ((c >> 6) & 0x3F));
    byte(0x80 | (c & 0x3F));
  } else {
    byte(0xF0 | (c >> 18));
    byte(0x80 | ((c >> 12) & 0x3F));
    byte(0x80 | ((c >> 6) & 0x3F));
    byte(0x80 | (c & 0x3F));
  }
  return out;
}

std::string brace_escape(unsigned code_point) {
  char buffer[16];
  std::snprintf(buffer, sizeof buffer, "\\u{%x}", code_point);
  return buffer;
}

// Reverses internal::quoted() for texts that were valid UTF-8; nullopt on anything
// internal::quoted() should never produce.
std::optional<std::string> unquote(std::string_view quoted_text) {
  if (quoted_text.size() < 2 || quoted_text.front() != '"' || quoted_text.back() != '"') {
    return std::nullopt;
  }
  const std::string_view body = quoted_text.substr(1, quoted_text.size() - 2);
  std::string out;
  for (std::size_t at = 0; at < body.size();) {
    if (body[at] == '"') {
      return std::nullopt;
    }
    if (body[at] != '\\') {
      out += body[at++];
      continue;
    }
    if (at + 1 >= body.size()) {
      return std::nullopt;
    }
    const char kind = body[at + 1];
    at += 2;
    switch (kind) {
      case '\\':
        out += '\\';
        break;
      case '"':
        out += '"';
        break;
      case 't':
        out += '\t';
        break;
      case 'r':
        out += '\r';
        break;
      case 'n':
        out += '\n';
        break;
      case '0':
        out += '\0';
        break;
      case 'u': {
        const std::size_t close = body.find('}', at);
        if (at >= body.size() || body[at] != '{' || close == std::string_view::npos ||
            close == at + 1 || close - at > 7) {
          return std::nullopt;
        }
        char32_t value = 0;
        for (std::size_t i = at + 1; i < close; ++i) {
          const char d = body[i];
          if (d >= '0' && d <= '9') {
            value = value * 16 + static_cast<char32_t>(d - '0');
          } else if (d >= 'a' && d <= 'f') {
            value = value * 16 + static_cast<char32_t>(d - 'a' + 10);
          } else {
            return std::nullopt;  // uppercase digits are not produced
          }
        }
        if (body[at + 1] == '0') {
          return std::nullopt;  // no leading zeros
        }
        out += utf8(value);
        at = close + 1;
        break;
      }
      default:
        return std::nullopt;
    }
  }
  return out;
}

TEST(Quote, ShortEscapesAndPlainAscii) {
  struct Case {
    std::string text;
    std::string expected;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"\\", R"("\\")"},
      {"\"", R"("\"")"},
      {"\t", R"("\t")"},
      {"\r", R"("\r")"},
      {"\n", R"("\n")"},
      {std::string(1, '\0'), R"("\0")"},
      {"'", R"("'")"},  // single quotes stay as they are
      {"it's a \"test\"\r\n", R"("it's a \"test\"\r\n")"},
      {std::string("a\0b", 3), R"("a\0b")"},
      {"C:\\dir\\file", R"("C:\\dir\\file")"},
      {" ~!#$%&()*+,-./09:;<=>?@AZ[]^_`az{|}", R"(" ~!#$%&()*+,-./09:;<=>?@AZ[]^_`az{|}")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    EXPECT_EQ(internal::quoted(c.text), c.expected);
  }
}

TEST(Quote, OtherControlsUseBraceEscapes) {
  struct Case {
    char32_t code_point;
    std::string expected;
  };
  const Case cases[] = {
      {0x01, R"("\u{1}")"},  {0x07, R"("\u{7}")"},  {0x08, R"("\u{8}")"},  {0x0B, R"("\u{b}")"},
      {0x0C, R"("\u{c}")"},  {0x1B, R"("\u{1b}")"}, {0x1F, R"("\u{1f}")"}, {0x7F, R"("\u{7f}")"},
      {0x80, R"("\u{80}")"}, {0x85, R"("\u{85}")"}, {0x9F, R"("\u{9f}")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    EXPECT_EQ(internal::quoted(utf8(c.code_point)), c.expected);
  }
  // Every C0 control without a short escape, DEL and every C1 control.
  const std::u32string_view short_escaped = U"\t\r\n";
  for (char32_t c = 0x01; c <= 0x9F; ++c) {
    if ((c >= 0x20 && c < 0x7F) || short_escaped.find(c) != std::u32string_view::npos) {
      continue;
    }
    EXPECT_EQ(internal::quoted(utf8(c)), "\"" + brace_escape(static_cast<unsigned>(c)) + "\"")
        << "U+" << std::hex << static_cast<unsigned>(c);
  }
  EXPECT_EQ(internal::quoted("\x1B[31mred\x1B[0m"), R"("\u{1b}[31mred\u{1b}[0m")");
}

TEST(Quote, EscapesInvisibleAndCombiningCharacters) {
  struct Case {
    std::string text;
    std::string expected;
  };
  const Case cases[] = {
      {utf8(0x0301), R"("\u{301}")"},                 // COMBINING ACUTE ACCENT alone
      {"e" + utf8(0x0301), R"("e\u{301}")"},          // and after a letter
      {"a" + utf8(0x20DD) + "b", R"("a\u{20dd}b")"},  // COMBINING ENCLOSING CIRCLE (Me)
      {utf8(0x2764) + utf8(0xFE0F), "\"" + utf8(0x2764) + R"(\u{fe0f}")"},  // VS16
      {utf8(0x200B), R"("\u{200b}")"},                                      // ZERO WIDTH SPACE (Cf)
      {"soft" + utf8(0x00AD) + "hyphen", R"("soft\u{ad}hyphen")"},          // SOFT HYPHEN (Cf)
      {utf8(0xFEFF) + "bom", R"("\u{feff}bom")"},     // ZERO WIDTH NO-BREAK SPACE (Cf)
      {"a" + utf8(0x2028) + "b", R"("a\u{2028}b")"},  // LINE SEPARATOR (Zl)
      {utf8(0x2029), R"("\u{2029}")"},                // PARAGRAPH SEPARATOR (Zp)
      {"1" + utf8(0x00A0) + "kg", R"("1\u{a0}kg")"},  // NO-BREAK SPACE (Zs)
      {utf8(0x3000), R"("\u{3000}")"},                // IDEOGRAPHIC SPACE (Zs)
      {utf8(0x0378), R"("\u{378}")"},                 // unassigned (Cn)
      {utf8(0xFFFE), R"("\u{fffe}")"},                // noncharacter (Cn)
      {utf8(0x10FFFF), R"("\u{10ffff}")"},            // noncharacter (Cn)
      {utf8(0xE000), R"("\u{e000}")"},                // private use (Co)
      {utf8(0xF0000), R"("\u{f0000}")"},              // plane 15 private use (Co)
      {utf8(0x10FFFD), R"("\u{10fffd}")"},            // plane 16 private use (Co)
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    EXPECT_EQ(internal::quoted(c.text), c.expected);
  }
}

TEST(Quote, LeavesPrintableCharactersUnchanged) {
  const std::string texts[] = {
      "plain words",
      "\xC3\xA9t\xC3\xA9",            // "été", precomposed U+00E9
      "\xE4\xB8\xAD\xE6\x96\x87",     // CJK U+4E2D U+6587
      "\xF0\x9F\x98\x80",             // U+1F600 GRINNING FACE
      "\xEF\xBF\xBD",                 // a genuine U+FFFD REPLACEMENT CHARACTER (So)
      utf8(0x00B4),                   // ACUTE ACCENT (Sk), the spacing one
      utf8(0x093F),                   // DEVANAGARI VOWEL SIGN I: Mc, not Grapheme_Extend
      utf8(0x1F44B) + utf8(0x1F3FB),  // skin-tone modifier: Sk, not Grapheme_Extend
      "'single' quotes",
  };
  for (const std::string& text : texts) {
    SCOPED_TRACE(text);
    EXPECT_EQ(internal::quoted(text), "\"" + text + "\"");
  }
}

TEST(Quote, EachMaximalInvalidSequenceBecomesOneReplacementEscape) {
  struct Case {
    std::string bytes;
    std::string expected;
  };
  const Case cases[] = {
      {"\xFF", R"("\u{fffd}")"},
      {"a\xFF"
       "b",
       R"("a\u{fffd}b")"},
      {"\x80\xBF", R"("\u{fffd}\u{fffd}")"},                          // stray continuations
      {"\xC0\x80", R"("\u{fffd}\u{fffd}")"},                          // overlong NUL
      {"\xE0\x80\x80", R"("\u{fffd}\u{fffd}\u{fffd}")"},              // overlong
      {"\xED\xA0\x80", R"("\u{fffd}\u{fffd}\u{fffd}")"},              // encoded surrogate
      {"\xF4\x90\x80\x80", R"("\u{fffd}\u{fffd}\u{fffd}\u{fffd}")"},  // above U+10FFFF
      {"\xE2\x82", R"("\u{fffd}")"},          // truncated at the end: one sequence
      {"\xE2\x82x", R"("\u{fffd}x")"},        // truncated before ASCII
      {"\xF0\x9F\x98\n", R"("\u{fffd}\n")"},  // the next character is kept and escaped
      {"\xE2\x82\xE2\x82\xAC", "\"\\u{fffd}" + utf8(0x20AC) + "\""},  // then a valid EURO SIGN
      // A genuine U+FFFD prints as itself, so it cannot be mistaken for a bad byte.
      {"\xEF\xBF\xBD\xFF", "\"\xEF\xBF\xBD\\u{fffd}\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    EXPECT_EQ(internal::quoted(c.bytes), c.expected);
  }
}

// Categories and properties below were looked up by hand in UnicodeData.txt
// and DerivedCoreProperties.txt (Unicode 15.0.0).
TEST(Quote, TableAgreesWithTheCharacterDatabase) {
  struct Case {
    char32_t code_point;
    bool escaped;
  };
  const Case cases[] = {
      {0x0020, false},    // SPACE; Zs, the one space left as is
      {0x0027, false},    // APOSTROPHE; Po
      {0x00A0, true},     // NO-BREAK SPACE; Zs
      {0x00A1, false},    // INVERTED EXCLAMATION MARK; Po
      {0x00AD, true},     // SOFT HYPHEN; Cf
      {0x0300, true},     // COMBINING GRAVE ACCENT; Mn, Grapheme_Extend
      {0x0378, true},     // not listed: Cn
      {0x0483, true},     // COMBINING CYRILLIC TITLO; Mn
      {0x0600, true},     // ARABIC NUMBER SIGN; Cf
      {0x093F, false},    // DEVANAGARI VOWEL SIGN I; Mc, not Grapheme_Extend
      {0x09BE, true},     // BENGALI VOWEL SIGN AA; Mc but Grapheme_Extend
      {0x200C, true},     // ZERO WIDTH NON-JOINER; Cf, Grapheme_Extend
      {0x200D, true},     // ZERO WIDTH JOINER; Cf
      {0x3400, false},    // <CJK Ideograph Extension A, First>; Lo
      {0x4DBF, false},    // <CJK Ideograph Extension A, Last>; Lo
      {0x4DC0, false},    // HEXAGRAM FOR THE CREATIVE HEAVEN; So
      {0xD7FB, false},    // HANGUL JONGSEONG PHIEUPH-THIEUTH; Lo
      {0xD7FC, true},     // not listed: Cn
      {0xD800, true},     // <Non Private Use High Surrogate, First>; Cs
      {0xFFFD, false},    // REPLACEMENT CHARACTER; So
      {0x16FE4, true},    // KHITAN SMALL SCRIPT FILLER; Mn
      {0x1D165, true},    // MUSICAL SYMBOL COMBINING STEM; Mc but Grapheme_Extend
      {0x1F3FB, false},   // EMOJI MODIFIER FITZPATRICK TYPE-1-2; Sk
      {0x1F600, false},   // GRINNING FACE; So
      {0xE0001, true},    // LANGUAGE TAG; Cf
      {0xE0100, true},    // VARIATION SELECTOR-17; Mn
      {0xF0000, true},    // <Plane 15 Private Use, First>; Co
      {0x10FFFD, true},   // <Plane 16 Private Use, Last>; Co
      {0x10FFFF, true},   // not listed: Cn
      {0x110000, false},  // not a code point
      {0xFFFFFFFF, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(needs_unicode_escape(c.code_point), c.escaped)
        << "U+" << std::hex << static_cast<unsigned>(c.code_point);
  }
  EXPECT_STREQ(kUnicodeVersion, "15.0.0");
}

TEST(Quote, TableIsSortedMergedAndSearchedCorrectly) {
  const auto& ranges = table::kEscapedRanges;
  ASSERT_GT(std::size(ranges), 0u);
  for (std::size_t i = 0; i < std::size(ranges); ++i) {
    EXPECT_LE(ranges[i].first, ranges[i].last) << i;
    EXPECT_LE(ranges[i].last, char32_t{0x10FFFF}) << i;
    if (i > 0) {
      // Strictly after the previous range with a gap: sorted and merged.
      EXPECT_GT(ranges[i].first, ranges[i - 1].last + 1) << i;
    }
  }
  // The binary search agrees with a plain walk over the ranges everywhere.
  std::size_t next = 0;
  for (char32_t c = 0; c <= 0x10FFFF; ++c) {
    while (next < std::size(ranges) && ranges[next].last < c) {
      ++next;
    }
    const bool member = next < std::size(ranges) && ranges[next].first <= c;
    if (needs_unicode_escape(c) != member) {
      ADD_FAILURE() << "U+" << std::hex << static_cast<unsigned>(c);
      break;
    }
  }
}

TEST(Quote, EveryScalarValueRoundTripsAndOnlyVisibleCharactersStayRaw) {
  for (char32_t c = 0; c <= 0x10FFFF; ++c) {
    if (c >= 0xD800 && c <= 0xDFFF) {
      continue;
    }
    const std::string text = "x" + utf8(c) + "y";
    const std::string out = internal::quoted(text);
    const std::optional<std::string> back = unquote(out);
    const bool raw = out == "\"" + text + "\"";
    const bool should_escape = needs_unicode_escape(c) || c == U'\\' || c == U'"';
    if (!back || *back != text || raw == should_escape) {
      ADD_FAILURE() << "U+" << std::hex << static_cast<unsigned>(c) << " quoted as " << out;
      break;
    }
  }
}

TEST(Quote, ArbitraryBytesGiveValidUtf8WithNothingInvisibleLeftRaw) {
  auto check = [](const std::string& bytes) {
    const std::string out = internal::quoted(bytes);
    bool fine = is_valid_utf8(out) && out.size() >= 2 && out.front() == '"' && out.back() == '"';
    for (std::size_t at = 0; fine && at < out.size();) {
      const Utf8Step step = decode_utf8_step(out, at);
      fine = step.valid && !needs_unicode_escape(step.code_point);
      at += step.length;
    }
    return fine;
  };
  for (unsigned a = 0; a < 256; ++a) {
    for (unsigned b = 0; b < 256; ++b) {
      const std::string bytes{static_cast<char>(a), static_cast<char>(b)};
      if (!check(bytes)) {
        ADD_FAILURE() << "bytes " << std::hex << a << ' ' << b << " quoted as "
                      << internal::quoted(bytes);
        return;
      }
    }
  }
  // Truncated and ill-formed multi-byte sequences at the very end.
  for (const char* tail :
       {"\xF0", "\xF0\x9F", "\xF0\x9F\x98", "\xE2", "\xED\xBF", "\xF4\x8F\xBF"}) {
    EXPECT_TRUE(check(std::string("ok") + tail)) << internal::quoted(tail);
  }
}

}  // namespace
}  // namespace quelt::harness::internal
