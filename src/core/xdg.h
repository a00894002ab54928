#pragma once

#include <filesystem>

#include "core/env.h"

namespace larko {

/// `HOME`, or "/tmp" when it is not set.
std::filesystem::path home_dir(const Environment& env);
/// `XDG_CONFIG_HOME` when set and not empty, else home/.config.
std::filesystem::path config_home(const Environment& env);
/// `XDG_DATA_HOME` when set and not empty, else home/.local/share.
std::filesystem::path data_home(const Environment& env);

}  // namespace larko
