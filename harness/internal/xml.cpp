/*
 * Turns arbitrary bytes into text that an XML document can hold, either as an attribute value or
 * as CDATA sections. Both forms first pass through xml_char_text, which replaces invalid UTF-8 and
 * spells out forbidden characters, and only then handle the markup of their own context.
 */
#include "harness/internal/xml.hpp"

#include <cstddef>

#include "harness/internal/utf8.hpp"

namespace quelt::harness::internal {
namespace {

bool forbidden_in_xml(char32_t code_point) noexcept {
  if (code_point < 0x20) {
    // Tab, line feed and carriage return are the only characters below 0x20 that XML 1.0 allows.
    return code_point != 0x09 && code_point != 0x0A && code_point != 0x0D;
  }
  return code_point == 0xFFFE || code_point == 0xFFFF;
}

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
    // Invalid steps advance by their length too, so one replacement character stands for the whole
    // step. The loop ends only if that length is never zero.
    at += step.length;
  }
  return text;
}

std::string escape_xml_attribute(std::string_view bytes) {
  const std::string text = xml_char_text(bytes);
  std::string escaped;
  escaped.reserve(text.size());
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
      // Raw white space of these kinds would be normalized to spaces by an XML parser; character
      // references survive.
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

std::string cdata_form(std::string_view bytes) {
  static constexpr std::string_view open = "<![CDATA[";
  static constexpr std::string_view close = "]]>";
  const std::string text = xml_char_text(bytes);
  const std::string_view rest_of_text(text);
  std::string out(open);
  out.reserve(text.size() + 2 * open.size());
  // Whether the section being written was opened after a line break and
  // holds nothing yet: the next line break then reuses it instead of
  // leaving it empty.
  bool empty_after_break = false;
  for (std::size_t at = 0; at < text.size();) {
    const std::string_view rest = rest_of_text.substr(at);
    // The terminator cannot appear inside a section, so it is split: two brackets end one section
    // and the angle bracket starts the next.
    if (rest.starts_with("]]>")) {
      out += "]]]]><![CDATA[>";
      at += 3;
      empty_after_break = false;
    } else if (rest.starts_with("<?")) {
      out += "<]]><![CDATA[?";
      at += 2;
      empty_after_break = false;
    } else if (rest.front() == '\n' || rest.front() == '\r') {
      // References are not recognized inside CDATA, so a line break stands between sections. For
      // "a", two line feeds and "b", the second break removes the section just opened, leaving two
      // adjacent references between the sections for "a" and "b".
      if (empty_after_break) {
        out.resize(out.size() - open.size());
      } else {
        out += close;
      }
      out += rest.front() == '\n' ? "&#xA;" : "&#xD;";
      out += open;
      ++at;
      empty_after_break = true;
    } else {
      out += rest.front();
      ++at;
      empty_after_break = false;
    }
  }
  out += close;
  return out;
}

}  // namespace quelt::harness::internal
