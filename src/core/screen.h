#pragma once

#include <cstdint>
#include <string>

#include "core/json.h"

namespace larko {

/// The till service path (with query) of this station's screen, from the
/// configuration's `role` and, for kitchen screens, `screenStations`.
std::string screen_path(const Json& config, std::uint16_t port);

}  // namespace larko
