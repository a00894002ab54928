#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "core/env.h"

namespace larko {

/// The home folder: `HOME` when set and not empty, else the account's home
/// folder from the password database. Nothing when neither names one; the
/// shell never borrows a shared folder such as /tmp instead, where another
/// user could plant a configuration for it to load.
std::optional<std::filesystem::path> home_dir(const Environment& env);
/// `XDG_CONFIG_HOME` when set and not empty, else home/.config. An empty path
/// when there is neither: callers check for it and skip their work, since
/// names joined to an empty path would lead into the working directory.
std::filesystem::path config_home(const Environment& env);
/// `XDG_DATA_HOME` when set and not empty, else home/.local/share; an empty
/// path when there is neither, as for config_home.
std::filesystem::path data_home(const Environment& env);
/// `XDG_CACHE_HOME` when set and not empty, else home/.cache; an empty path
/// when there is neither, as for config_home.
std::filesystem::path cache_home(const Environment& env);

/// Why the shell does not start without a home folder.
inline constexpr char kNoHomeFolder[] =
    "This till has no home folder (HOME is not set and the account has none), so it cannot keep "
    "its settings. If this stays, restart the till; if it still stays, contact support.";

/// Fails with kNoHomeFolder when home_dir gives nothing. The shell asks this
/// before anything else, so that nothing after it meets a missing home.
std::expected<void, std::string> require_home(const Environment& env);

}  // namespace larko
