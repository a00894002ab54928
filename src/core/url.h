#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace larko {

/// The parts of an absolute URL the shell looks at.
struct UrlParts {
  std::string scheme;  ///< lower case
  std::string host;    ///< as written (IPv6 without brackets)
  std::optional<int> port;  ///< only when the address carries one
  std::string path;
  std::string query;
};

/// Parses an absolute URL; nothing when it is not one. The error text of a
/// failed parse is available through parse_url_error.
std::optional<UrlParts> parse_url(std::string_view address);

/// The parser's message for an address that parse_url refuses.
std::string parse_url_error(std::string_view address);

}  // namespace larko
