// Fuzz target for the update settings read from the configuration object:
// the input, read as JSON, is the object a loaded configuration holds.
//
// Checked on every input:
// - the quiet window lies within the day and is never empty;
// - updates are on only with a server, whose origin is "http(s)://" and a
//   host without path, query or fragment;
// - checks come at most every quarter of an hour.

#include <cstdint>
#include <string_view>

#include "core/fuzz/fuzz_support.h"
#include "core/json.h"
#include "updater/settings.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace larko;
  using namespace larko::updater;
  using fuzz::require;
  auto config = parse_json(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!config) return 0;
  const UpdateSettings settings = parse_update_settings(*config);

  require(settings.quiet_start < 1440 && settings.quiet_end < 1440);
  require(settings.quiet_start != settings.quiet_end);
  require(!settings.enabled || settings.base);
  if (settings.base) {
    std::string_view base = *settings.base;
    require(base.starts_with("https://") || base.starts_with("http://"));
    const std::string_view host = base.substr(base.find("://") + 3);
    require(!host.empty() && host.find_first_of("/?#") == std::string_view::npos);
  }
  require(settings.interval.count() >= 900);
  return 0;
}
