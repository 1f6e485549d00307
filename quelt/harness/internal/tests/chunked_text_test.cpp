// The piecewise forms of long texts: what they hand on, piece by piece,
// adds up to the form the whole-text functions give, and no piece holds
// more than about two chunks, wherever the chunk boundaries fall.
#include "quelt/harness/internal/chunked_text.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <string>
#include <vector>

#include "quelt/harness/internal/json.hpp"
#include "quelt/harness/internal/utf8.hpp"
#include "quelt/harness/internal/xml.hpp"

namespace quelt::harness::internal {
namespace {

std::string replace_all(std::string text, const std::string& from, const std::string& to) {
  for (std::size_t at = text.find(from); at != std::string::npos;
       at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// The CDATA form as whole-text replacements, for text that holds no
// "<![CDATA[" of its own.
std::string cdata_by_replacement(const std::string& text) {
  std::string out = replace_all(text, "]]>", "]]]]><![CDATA[>");
  out = replace_all(out, "<?", "<]]><![CDATA[?");
  out = replace_all(out, "\n", "]]>&#xA;<![CDATA[");
  out = replace_all(out, "\r", "]]>&#xD;<![CDATA[");
  out = replace_all(out, "<![CDATA[]]>", "");
  return "<![CDATA[" + out + "]]>";
}

// About `size` bytes of text with every kind of byte the forms treat
// apart: markup, line breaks, quotes, controls, multi-byte characters and
// invalid sequences, in long plain runs and in dense clusters.
std::string mixed_text(std::size_t size, unsigned seed) {
  const std::string pieces[] = {"a",
                                "\xC3\xA9",
                                "\xC3",
                                "\x1b",
                                "\"",
                                "\\",
                                "\n",
                                "\r",
                                "]]>",
                                "<?",
                                "]",
                                "<",
                                "\t",
                                "\xE2\x82\xAC",
                                "\xF0\x9F\x98\x80",
                                "\xED\xA0\x80",
                                "\x7f",
                                std::string(5000, 'x')};
  std::mt19937 random(seed);
  std::string text;
  while (text.size() < size) {
    text += pieces[random() % std::size(pieces)];
  }
  return text;
}

TEST(ChunkedText, LongTextsInPiecesMatchTheirWholeForms) {
  struct Form {
    const char* name;
    std::function<void(std::string_view, ChunkedText&)> append;
    std::function<std::string(const std::string&)> whole;
  };
  const Form forms[] = {
      {"lossy UTF-8", append_lossy_utf8, [](const std::string& text) { return lossy_utf8(text); }},
      {"JSON text", append_json_text,
       [](const std::string& text) { return escape_json(lossy_utf8(text)); }},
      {"CDATA form", append_cdata_form,
       [](const std::string& text) { return cdata_by_replacement(xml_char_text(text)); }},
  };
  for (const Form& form : forms) {
    for (const unsigned seed : {1U, 2U, 3U}) {
      SCOPED_TRACE(std::string(form.name) + ", seed " + std::to_string(seed));
      const std::string text = mixed_text(300 * 1024 + seed * 777, seed);
      std::vector<std::string> pieces;
      ChunkedText out([&](std::string_view piece) { pieces.emplace_back(piece); });
      form.append(text, out);
      out.flush();

      std::string joined;
      for (const std::string& piece : pieces) {
        joined += piece;
        EXPECT_LE(piece.size(), 2 * ChunkedText::default_chunk_size + 16);
      }
      EXPECT_GT(pieces.size(), 3U);
      ASSERT_EQ(joined, form.whole(text));
    }
  }
}

TEST(ChunkedText, ShortTextArrivesInOnePieceAtFlush) {
  std::vector<std::string> pieces;
  ChunkedText out([&](std::string_view piece) { pieces.emplace_back(piece); }, 8);
  out.append("abc");
  out.append('d');
  EXPECT_TRUE(pieces.empty());
  out.append("efgh");
  ASSERT_EQ(pieces, std::vector<std::string>{"abcdefgh"});
  out.append("i");
  out.flush();
  out.flush();
  EXPECT_EQ(pieces, (std::vector<std::string>{"abcdefgh", "i"}));
}

}  // namespace
}  // namespace quelt::harness::internal
