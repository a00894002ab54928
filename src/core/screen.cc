/*
 * Builds the path and query of a screen from two configuration members: a board, a kitchen screen
 * with an optional station list, and the plain till page for whatever else the role holds.
 */
#include "core/screen.h"

namespace larko {

std::string screen_path(const Json& config, std::uint16_t port) {
  const std::string agent = std::to_string(port);
  auto role = string_member(config, "role");
  if (role == "board") return "/board?agent=" + agent;
  if (role == "kds") {
    std::string stations;
    auto list = config.find("screenStations");
    if (list != config.end() && list->is_array()) {
      for (const Json& station : *list) {
        if (!station.is_string()) continue;
        if (!stations.empty()) stations += ',';
        // Passed on as they are: the till service reads them back verbatim.
        stations += station.get<std::string>();
      }
    }
    // Entries that are not strings are skipped, so [1,2] also ends here.
    if (stations.empty()) return "/kds?agent=" + agent;
    return "/kds?agent=" + agent + "&stations=" + stations;
  }
  return "/?agent=" + agent;
}

}  // namespace larko
