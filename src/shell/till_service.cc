/*
 * Decides whether an address is the till service's own by comparing its parsed parts, not its
 * text.
 */
#include "shell/till_service.h"

#include "core/url.h"

namespace larko {

bool TillService::is_own_service_url(std::string_view address) const {
  if (port == 0) return false;
  std::optional<UrlParts> url = parse_url(address);
  return url && url->scheme == "http" && url->host == "127.0.0.1" && url->port == port;
}

}  // namespace larko
