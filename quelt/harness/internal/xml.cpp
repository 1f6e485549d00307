/*
 * Turns arbitrary bytes into text that may stand in an XML 1.0 document, as an attribute value or
 * as CDATA sections. Both forms decode with decode_utf8_step() and share the rule for forbidden
 * characters. The attribute form cleans the text first and escapes it in a second pass, while the
 * CDATA form does everything in one pass and hands its pieces to a ChunkedText, so long output
 * needs no full copy.
 */
#include "quelt/harness/internal/xml.hpp"

#include <cstddef>

#include "quelt/harness/internal/utf8.hpp"

namespace quelt::harness::internal {
namespace {

// Surrogates need no test here, as decode_utf8_step() already reports them as invalid.
bool forbidden_in_xml(char32_t code_point) noexcept {
  if (code_point < 0x20) {
    return code_point != 0x09 && code_point != 0x0A && code_point != 0x0D;
  }
  return code_point == 0xFFFE || code_point == 0xFFFF;
}

// Digits are collected lowest first and written backwards: 0x1B yields b, then 1, and comes out as
// 1b. Eight places hold any 32-bit value, and the do loop gives zero its one digit.
void append_code_point_text(std::string& out, char32_t code_point) {
  static constexpr char hex_digits[] = "0123456789abcdef";
  char digits[8];
  std::size_t count = 0;
  do {
    digits[count++] = hex_digits[code_point & 0xFu];
    code_point >>= 4;
  } while (code_point != 0);
  out += "\\u{";
  while (count > 0) {
    out += digits[--count];
  }
  out += '}';
}

}  // namespace

std::string xml_char_text(std::string_view bytes) {
  std::string text;
  text.reserve(bytes.size());
  for (std::size_t at = 0; at < bytes.size();) {
    const Utf8Step step = decode_utf8_step(bytes, at);
    if (!step.valid) {
      text += "\xEF\xBF\xBD";
    } else if (forbidden_in_xml(step.code_point)) {
      append_code_point_text(text, step.code_point);
    } else {
      text.append(bytes.substr(at, step.length));
    }
    at += step.length;
  }
  return text;
}

std::string escape_xml_attribute(std::string_view bytes) {
  const std::string text = xml_char_text(bytes);
  std::string escaped;
  escaped.reserve(text.size());
  // Going byte by byte is enough: the escaped characters are ASCII, and no byte of a longer UTF-8
  // sequence equals an ASCII one.
  for (const char c : text) {
    switch (c) {
      case '&':
        escaped += "&amp;";
        break;
      case '<':
        escaped += "&lt;";
        break;
      case '"':
        escaped += "&quot;";
        break;
      case '\t':
        escaped += "&#x9;";
        break;
      case '\n':
        escaped += "&#xA;";
        break;
      case '\r':
        escaped += "&#xD;";
        break;
      default:
        escaped += c;
        break;
    }
  }
  return escaped;
}

// The bytes from run_start up to at have been seen but not yet written. A branch that writes text
// of its own must first write that run and then set run_start behind what it consumed, or input
// would be lost or repeated.
void append_cdata_form(std::string_view bytes, ChunkedText& out) {
  static constexpr std::string_view open = "<![CDATA[";
  static constexpr std::string_view close = "]]>";
  out.append(open);
  // Whether the last thing written was a line break's reference: the next
  // section is opened only when something follows, so that consecutive
  // line breaks leave no empty section between them.
  bool after_break = false;
  const auto open_after_break = [&] {
    if (after_break) {
      out.append(open);
      after_break = false;
    }
  };
  std::string substitute;
  std::size_t run_start = 0;  // a run of text written as it is
  const auto end_run = [&](std::size_t at) { out.append(bytes.substr(run_start, at - run_start)); };
  for (std::size_t at = 0; at < bytes.size();) {
    const std::string_view rest = bytes.substr(at);
    const char first = rest.front();
    if (first == ']' && rest.starts_with("]]>")) {
      end_run(at);
      open_after_break();
      // Leaves both brackets in one section and puts the greater-than sign in the next, so a
      // parser does not take the input's own text for a section end.
      out.append("]]]]><![CDATA[>");
      at += 3;
      run_start = at;
    } else if (first == '<' && rest.starts_with("<?")) {
      end_run(at);
      open_after_break();
      out.append("<]]><![CDATA[?");
      at += 2;
      run_start = at;
    } else if (first == '\n' || first == '\r') {
      end_run(at);
      // Only the first break of a group closes a section; the ones after it find none open.
      if (!after_break) {
        out.append(close);
      }
      out.append(first == '\n' ? "&#xA;" : "&#xD;");
      after_break = true;
      ++at;
      run_start = at;
    } else {
      const Utf8Step step = decode_utf8_step(bytes, at);
      const bool kept = step.valid && !forbidden_in_xml(step.code_point);
      if (!kept) {
        end_run(at);
        open_after_break();
        substitute.clear();
        if (step.valid) {
          append_code_point_text(substitute, step.code_point);
        } else {
          substitute = "\xEF\xBF\xBD";
        }
        out.append(substitute);
        run_start = at + step.length;
      } else {
        if (after_break) {
          end_run(at);  // empty: the break ended the last run
          open_after_break();
        } else if (at - run_start >= ChunkedText::default_chunk_size) {
          end_run(at);
          run_start = at;
        }
      }
      at += step.length;
    }
  }
  end_run(bytes.size());
  // After a trailing break this opens the empty section that the next line closes; otherwise a
  // section is still open and nothing happens.
  open_after_break();
  out.append(close);
}

std::string cdata_form(std::string_view bytes) {
  std::string form;
  ChunkedText out([&](std::string_view piece) { form += piece; });
  append_cdata_form(bytes, out);
  // Hands on what out still holds, so that form is complete when returned.
  out.flush();
  return form;
}

}  // namespace quelt::harness::internal
