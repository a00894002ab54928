/*
 * Turns text into one displayable line by walking it a character at a time: ordinary characters
 * are copied, control characters are spelled out, and bytes that do not decode are hex-escaped.
 */
#include "core/text.h"

#include <glib.h>

namespace larko {
namespace {

void append_hex_escape(std::string& out, unsigned value) {
  static constexpr char kDigits[] = "0123456789abcdef";
  out += "\\x";
  out += kDigits[(value >> 4) & 15];
  out += kDigits[value & 15];
}

// Characters that end or rewrite a line, or that a terminal obeys.
bool is_control(gunichar c) {
  return c < 0x20 || c == 0x7f || (c >= 0x80 && c < 0xa0) || c == 0x2028 || c == 0x2029;
}

}  // namespace

std::string printable(std::string_view text, std::size_t max_chars) {
  std::string out;
  std::size_t chars = 0;
  for (std::size_t at = 0; at < text.size(); ++chars) {
    // Tested before the next character is read, so text of exactly max_chars gets no ellipsis:
    // "abc" with 3 stays "abc".
    if (chars == max_chars) {
      out += "…";
      break;
    }
    const char* here = text.data() + at;
    const gunichar c = g_utf8_get_char_validated(here, static_cast<gssize>(text.size() - at));
    // An invalid or cut-off sequence gives up one byte only, so decoding resumes at the very next
    // byte.
    if (c == static_cast<gunichar>(-1) || c == static_cast<gunichar>(-2)) {
      append_hex_escape(out, static_cast<unsigned char>(*here));  // not UTF-8
      ++at;
      continue;
    }
    const std::size_t length = c == 0 ? 1 : static_cast<std::size_t>(g_utf8_next_char(here) - here);
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c == 0x2028 || c == 0x2029) {
      out += c == 0x2028 ? "\\u2028" : "\\u2029";
    } else if (is_control(c)) {
      // Control characters that get here are below 0xa0, so two hex digits hold the whole value.
      append_hex_escape(out, c);
    } else {
      out.append(here, length);
    }
    at += length;
  }
  return out;
}

}  // namespace larko
