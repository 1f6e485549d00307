// The quoting of texts inside test-outcome messages, e.g.
// `panic message: "boom\n"`. Internal to the harness.
//
// quoted(text) is `text` between double quotes, character by character:
//
//   * backslash, double quote, tab, carriage return, line feed and NUL are
//     written `\\`, `\"`, `\t`, `\r`, `\n` and `\0`;
//   * every other character that needs_unicode_escape() reports is written
//     `\u{` + its code point in lowercase hexadecimal without leading zeros +
//     `}`, e.g. `\u{1b}`, `\u{301}`;
//   * every other character, the single quote included, is copied unchanged.
//
// needs_unicode_escape() holds for the characters a reader could not see or
// could not tell apart on a terminal, taken from the Unicode Character
// Database (the version is kUnicodeVersion; tools/generate-unicode-tables
// regenerates the table):
//
//   * non-printable: general categories Cc (controls: C0, DEL, C1), Cf
//     (format, e.g. U+00AD SOFT HYPHEN, U+200B ZERO WIDTH SPACE), Cs
//     (surrogates), Co (private use), Cn (unassigned, noncharacters
//     included), Zl (U+2028), Zp (U+2029), and Zs (spaces) except U+0020
//     SPACE itself, so that a no-break or ideographic space is not mistaken
//     for a plain one;
//   * combining: Grapheme_Extend=Yes (nonspacing and enclosing marks, plus
//     a few others such as U+200C ZWNJ and variation selectors). These are
//     escaped wherever they stand, after a base letter too: the quote then
//     shows exactly which code points the text holds (`e\u{301}` versus a
//     precomposed `é`), and a mark can never attach to the opening quote.
//
// A std::string may hold bytes that are not UTF-8. Each maximal ill-formed
// sequence (the longest prefix that could have begun a well-formed one, at
// least one byte; the same units lossy_utf8() replaces) is written as one
// `\u{fffd}`. The result is valid UTF-8 whatever the input, and an invalid
// sequence stays distinguishable from a genuine U+FFFD in the text, which is
// printable and so appears as itself.
#pragma once

#include <string>
#include <string_view>

namespace quelt::harness::internal {

// The Unicode version the escape table was generated from, e.g. "15.0.0".
extern const char* const kUnicodeVersion;

// Whether quoted() writes `code_point` as `\u{...}` (see above). The six
// characters with short escapes are reported like any other: NUL, tab, line
// feed and carriage return are controls; backslash and double quote are not.
// False for values above U+10FFFF.
bool needs_unicode_escape(char32_t code_point) noexcept;

// `text` as a double-quoted, escaped literal (see above).
std::string quoted(std::string_view text);

}  // namespace quelt::harness::internal
