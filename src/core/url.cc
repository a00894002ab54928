/*
 * Wraps GLib's URI parser: parse_url copies the parts into owned strings, and parse_url_error
 * parses the address again for its message, so no error state is kept between the two calls.
 */
#include "core/url.h"

#include "core/glib_ptr.h"

namespace larko {

std::optional<UrlParts> parse_url(std::string_view address) {
  // g_uri_parse needs a terminating NUL, which a string_view does not promise.
  std::string text(address);
  GError* raw_error = nullptr;
  GUniquePtr<GUri> uri(g_uri_parse(text.c_str(), G_URI_FLAGS_NONE, &raw_error));
  GUniquePtr<GError> error(raw_error);
  if (!uri) return std::nullopt;
  UrlParts parts;
  std::string scheme = g_uri_get_scheme(uri.get());
  for (char& c : scheme) c = g_ascii_tolower(c);
  parts.scheme = scheme;
  if (const char* host = g_uri_get_host(uri.get())) parts.host = host;
  // GLib gives -1 for an address without a port.
  if (int port = g_uri_get_port(uri.get()); port >= 0) parts.port = port;
  parts.path = g_uri_get_path(uri.get());
  if (const char* query = g_uri_get_query(uri.get())) parts.query = query;
  return parts;
}

std::string parse_url_error(std::string_view address) {
  std::string text(address);
  GError* raw_error = nullptr;
  GUniquePtr<GUri> uri(g_uri_parse(text.c_str(), G_URI_FLAGS_NONE, &raw_error));
  GUniquePtr<GError> error(raw_error);
  if (uri) return {};
  return error ? error->message : "invalid address";
}

}  // namespace larko
