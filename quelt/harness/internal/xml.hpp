// XML text for the JUnit report: the escaping of attribute values and the
// CDATA form of captured output. Internal to the harness.
//
// Whatever the input bytes, the results are well-formed XML 1.0 pieces that
// read back as the input's text, with two substitutions a document cannot
// avoid:
//
//   * each invalid UTF-8 sequence (each maximal ill-formed prefix, as
//     lossy_utf8() replaces it) becomes U+FFFD;
//   * each character that XML 1.0 forbids everywhere, even as a character
//     reference (the C0 controls other than TAB, LF and CR, and U+FFFE and
//     U+FFFF), becomes the visible text `\u{` + its code point in lowercase
//     hexadecimal without leading zeros + `}`, e.g. `\u{1b}` for ESC.
//
// TAB, LF and CR are kept as characters: attribute values carry them as
// character references (a parser would otherwise normalise them to blanks)
// and CDATA sections between sections, so a report stays on one line.
#pragma once

#include <string>
#include <string_view>

#include "quelt/harness/internal/chunked_text.hpp"

namespace quelt::harness::internal {

// `bytes` as valid UTF-8 text that XML 1.0 allows: invalid sequences become
// U+FFFD, forbidden characters their `\u{..}` text. Valid, allowed text is
// returned unchanged.
std::string xml_char_text(std::string_view bytes);

// `bytes` for a double-quoted attribute value: made XML text as above, then
// `&`, `<` and `"` written as `&amp;`, `&lt;` and `&quot;`, and TAB, LF and
// CR as `&#x9;`, `&#xA;` and `&#xD;`. Every other character is kept.
std::string escape_xml_attribute(std::string_view bytes);

// `bytes` as CDATA sections: made XML text as above, then
//   1. every "]]>" becomes "]]]]><![CDATA[>";
//   2. every "<?" becomes "<]]><![CDATA[?";
//   3. every LF becomes "]]>&#xA;<![CDATA[" and every CR "]]>&#xD;<![CDATA[",
//      except that consecutive line breaks leave no empty section between
//      their references;
//   4. the whole is wrapped in "<![CDATA[" and "]]>".
// An empty section at either end stays: "a\n" gives
// "<![CDATA[a]]>&#xA;<![CDATA[]]>", "\n\n" gives
// "<![CDATA[]]>&#xA;&#xA;<![CDATA[]]>". Only the sections this form opens
// itself are dropped, so text such as "<![CDATA[" before a line break is
// kept as text.
std::string cdata_form(std::string_view bytes);

// cdata_form(bytes) appended to `out` piece by piece.
void append_cdata_form(std::string_view bytes, ChunkedText& out);

}  // namespace quelt::harness::internal
