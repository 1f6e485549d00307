/*
 * Checks the XML text functions by tables of input and exact output, then compares cdata_form()
 * with a simpler second implementation on random text. The second one replaces whole strings in
 * several passes, so a slip in the single-pass state handling of the real function is unlikely to
 * be repeated in it.
 */
#include "quelt/harness/internal/xml.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>

namespace quelt::harness::internal {
namespace {

const std::string replacement = "\xEF\xBF\xBD";

TEST(XmlCharText, ReplacesInvalidUtf8AndForbiddenCharacters) {
  struct Case {
    std::string bytes;
    std::string text;
  };
  // The NUL row gives its length, since a string built from the bare literal would stop at the NUL
  // and be empty. In the last row FF, C0 and 80 give one replacement each, while E2 82 is a single
  // cut-off prefix and gives one.
  const Case cases[] = {
      {"", ""},
      {"plain \t\r\n text", "plain \t\r\n text"},
      {std::string("\0", 1), "\\u{0}"},
      {"\x01\x08\x0B\x0C\x0E\x1B\x1F", "\\u{1}\\u{8}\\u{b}\\u{c}\\u{e}\\u{1b}\\u{1f}"},
      {"\x7F \xC2\x80 \xC2\x9F", "\x7F \xC2\x80 \xC2\x9F"},  // allowed by XML 1.0
      {"\xEF\xBF\xBE\xEF\xBF\xBF", "\\u{fffe}\\u{ffff}"},
      {"\xEF\xBF\xBD \xF0\x9F\x98\x80", "\xEF\xBF\xBD \xF0\x9F\x98\x80"},
      {"a\xFF\xC0\x80\xE2\x82", "a" + replacement + replacement + replacement + replacement},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes);
    EXPECT_EQ(xml_char_text(c.bytes), c.text);
  }
}

TEST(EscapeXmlAttribute, EscapesMarkupAndLineBreaks) {
  struct Case {
    std::string bytes;
    std::string escaped;
  };
  // An ampersand is escaped even where the input already looks like an entity, so that a parser
  // gives back the input and not what the entity stands for.
  const Case cases[] = {
      {"", ""},
      {"a&b<c>d\"e'f", "a&amp;b&lt;c>d&quot;e'f"},
      {"tab\there\r\nend\n", "tab&#x9;here&#xD;&#xA;end&#xA;"},
      {"]]> <? &amp;", "]]> &lt;? &amp;amp;"},
      {"\x1B[31mred\x1B[0m", "\\u{1b}[31mred\\u{1b}[0m"},
      {"bad\xC3", "bad" + replacement},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes);
    EXPECT_EQ(escape_xml_attribute(c.bytes), c.escaped);
  }
}

TEST(CdataForm, SplitsSectionsAroundMarkupAndLineBreaks) {
  struct Case {
    std::string bytes;
    std::string form;
  };
  const Case cases[] = {
      {"", "<![CDATA[]]>"},
      {"plain", "<![CDATA[plain]]>"},
      {"a\n", "<![CDATA[a]]>&#xA;<![CDATA[]]>"},
      {"\na", "<![CDATA[]]>&#xA;<![CDATA[a]]>"},
      {"a\n\nb", "<![CDATA[a]]>&#xA;&#xA;<![CDATA[b]]>"},
      {"\n", "<![CDATA[]]>&#xA;<![CDATA[]]>"},
      {"\n\n\n", "<![CDATA[]]>&#xA;&#xA;&#xA;<![CDATA[]]>"},
      {"a\r\nb\r", "<![CDATA[a]]>&#xD;&#xA;<![CDATA[b]]>&#xD;<![CDATA[]]>"},
      {"x]]>y", "<![CDATA[x]]]]><![CDATA[>y]]>"},
      {"]]]>", "<![CDATA[]]]]]><![CDATA[>]]>"},
      {"<?xml?>", "<![CDATA[<]]><![CDATA[?xml?>]]>"},
      {"]]>\n<?", "<![CDATA[]]]]><![CDATA[>]]>&#xA;<![CDATA[<]]><![CDATA[?]]>"},
      {"<b>&amp;</b>", "<![CDATA[<b>&amp;</b>]]>"},
      {std::string("\x1B[1m\t\0", 6), "<![CDATA[\\u{1b}[1m\t\\u{0}]]>"},
      // Text that merely looks like a section boundary stays text.
      {"<![CDATA[\n]]>", "<![CDATA[<![CDATA[]]>&#xA;<![CDATA[]]]]><![CDATA[>]]>"},
      {"\xFE", "<![CDATA[" + replacement + "]]>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes);
    EXPECT_EQ(cdata_form(c.bytes), c.form);
  }
}

// The search resumes behind the inserted text. This matters when the replacement contains the text
// searched for, as the one for a section end does: scanning it again would never finish. The
// searched text must not be empty.
std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  for (std::size_t at = text.find(from); at != std::string::npos;
       at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// The form as a chain of whole-text replacements; it differs from
// cdata_form() only when the text holds "<![CDATA[" right before a line
// break, which the chain would delete with the section end after it.
std::string cdata_by_replacement(const std::string& text) {
  // This has to come first: the later steps insert section ends of their own, which it would split
  // again.
  std::string out = replace_all(text, "]]>", "]]]]><![CDATA[>");
  out = replace_all(out, "<?", "<]]><![CDATA[?");
  out = replace_all(out, "\n", "]]>&#xA;<![CDATA[");
  out = replace_all(out, "\r", "]]>&#xD;<![CDATA[");
  // Removes the empty section between consecutive breaks. The outer wrapping is added afterwards,
  // so empty sections at either end survive: a lone line feed still gives two.
  out = replace_all(out, "<![CDATA[]]>", "");
  return "<![CDATA[" + out + "]]>";
}

TEST(CdataForm, AgreesWithTheReplacementChainOnMarkupHeavyText) {
  const std::string alphabet[] = {"]",  ">", "<",   "?",  "[",        "\n",
                                  "\r", "a", "]]>", "<?", "<![CDATA["};
  // With a fixed seed mt19937 yields the same sequence on every run, so a failing text comes up
  // again.
  std::mt19937 random(7);
  for (int round = 0; round < 20000; ++round) {
    std::string text;
    const auto length = random() % 12;
    for (unsigned i = 0; i < length; ++i) {
      text += alphabet[random() % std::size(alphabet)];
    }
    // The one known difference is asserted too. For a section start followed by a line feed, the
    // chain loses that piece of text and cdata_form() keeps it.
    if (text.find("<![CDATA[\n") != std::string::npos ||
        text.find("<![CDATA[\r") != std::string::npos) {
      EXPECT_NE(cdata_form(text), cdata_by_replacement(text)) << text;
      continue;
    }
    SCOPED_TRACE(text);
    ASSERT_EQ(cdata_form(text), cdata_by_replacement(text));
  }
}

}  // namespace
}  // namespace quelt::harness::internal
