/*
 * Decodes UTF-8 one step at a time and builds the validity check and both lossy conversions on
 * that step. Each caller moves on by the step's length, which is at least 1 while the offset is
 * inside the text, so their loops end on any input.
 */
#include "quelt/harness/internal/utf8.hpp"

namespace quelt::harness::internal {
Utf8Step decode_utf8_step(std::string_view bytes, std::size_t at) noexcept {
  constexpr char32_t kReplacement = 0xFFFD;
  if (at >= bytes.size()) {
    return {0, kReplacement, false};
  }
  const auto lead = static_cast<unsigned char>(bytes[at]);
  if (lead < 0x80) {
    return {1, lead, true};
  }
  std::size_t length = 0;
  char32_t code_point = 0;
  // Limits for the second byte only. Narrowing them by lead byte rejects overlong forms (E0, F0),
  // surrogates (ED) and values above U+10FFFF (F4) as soon as that byte is read.
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    code_point = lead & 0x1Fu;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    code_point = lead & 0x0Fu;
    low = lead == 0xE0 ? 0xA0 : 0x80;
    high = lead == 0xED ? 0x9F : 0xBF;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    code_point = lead & 0x07u;
    low = lead == 0xF0 ? 0x90 : 0x80;
    high = lead == 0xF4 ? 0x8F : 0xBF;
  } else {
    // Continuation bytes, C0, C1 and F5 upwards cannot begin a sequence.
    return {1, kReplacement, false};
  }
  std::size_t seen = 1;
  while (seen < length && at + seen < bytes.size()) {
    const auto next = static_cast<unsigned char>(bytes[at + seen]);
    const unsigned char min = seen == 1 ? low : 0x80;
    const unsigned char max = seen == 1 ? high : 0xBF;
    if (next < min || next > max) {
      break;
    }
    // Each continuation byte adds six bits: E2 82 AC goes from 0x2 over 0x82 to 0x20AC.
    code_point = (code_point << 6) | (next & 0x3Fu);
    ++seen;
  }
  // Only accepted bytes are counted, so the offending one is left for the next step: E2 82 before
  // an x gives length 2, and the x is decoded by itself.
  if (seen != length) {
    return {seen, kReplacement, false};
  }
  return {length, code_point, true};
}

bool is_valid_utf8(std::string_view bytes) noexcept {
  for (std::size_t at = 0; at < bytes.size();) {
    const Utf8Step step = decode_utf8_step(bytes, at);
    if (!step.valid) {
      return false;
    }
    at += step.length;
  }
  return true;
}

void append_lossy_utf8(std::string_view bytes, ChunkedText& out) {
  // Runs of valid text are handed on as they are.
  std::size_t run_start = 0;
  for (std::size_t at = 0; at < bytes.size();) {
    const Utf8Step step = decode_utf8_step(bytes, at);
    if (!step.valid) {
      out.append(bytes.substr(run_start, at - run_start));
      out.append("\xEF\xBF\xBD");
      run_start = at + step.length;
    } else if (at - run_start >= ChunkedText::default_chunk_size) {
      // A long valid run goes out in parts, cut before the current sequence so that none is split.
      out.append(bytes.substr(run_start, at - run_start));
      run_start = at;
    }
    at += step.length;
  }
  out.append(bytes.substr(run_start));
}

std::string lossy_utf8(std::string_view bytes) {
  std::string text;
  text.reserve(bytes.size());
  for (std::size_t at = 0; at < bytes.size();) {
    const Utf8Step step = decode_utf8_step(bytes, at);
    if (step.valid) {
      text.append(bytes.substr(at, step.length));
    } else {
      text += "\xEF\xBF\xBD";
    }
    at += step.length;
  }
  return text;
}

}  // namespace quelt::harness::internal
