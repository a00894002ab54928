#pragma once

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

}  // namespace larko
