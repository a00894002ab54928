#pragma once

#include <cstddef>
#include <limits>
#include <string>
#include <string_view>

namespace larko {

/// `text` without the ASCII white space (space, tab, line feed, carriage
/// return, form feed, vertical tab) at either end.
inline std::string_view trim_space(std::string_view text) {
  constexpr std::string_view kSpace = " \t\n\r\f\v";
  const std::size_t first = text.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(kSpace) - first + 1);
}

/// `text` with the ASCII capitals made small; other bytes, UTF-8 included,
/// stay as they are, whatever the locale.
inline std::string ascii_lower(std::string_view text) {
  std::string lower(text);
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return lower;
}

/// Whether `a` and `b` are the same but for the case of ASCII letters, as
/// HTTP header names are compared.
inline bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

/// `text` made safe for one log line and a person's eyes: line feeds,
/// carriage returns and tabs written as \n, \r and \t, other control
/// characters (C0, DEL, C1) and bytes that are not UTF-8 as \xHH, the line
/// and paragraph separators as \u2028 and \u2029; cut after `max_chars`
/// characters with "…". Text from outside (a server, a file) passes through
/// here before it is logged or shown.
std::string printable(std::string_view text,
                      std::size_t max_chars = std::numeric_limits<std::size_t>::max());

}  // namespace larko
