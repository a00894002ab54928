#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/env.h"
#include "core/json.h"

namespace larko::updater {

/// The update settings read from the device configuration.
struct UpdateSettings {
  /// The store identifier sent to the update server; "" or "pending" when not
  /// known yet.
  std::string store;
  /// The update server's origin ("{scheme}://{host}", no trailing slash).
  std::optional<std::string> base;
  /// Time between two checks, whole seconds.
  std::chrono::duration<std::uint64_t> interval{21600};
  /// The quiet window, minutes after local midnight (0 to 1439, never equal).
  std::uint32_t quiet_start = 120;
  std::uint32_t quiet_end = 300;
  std::uint64_t idle_minutes = 15;
  /// True only when `base` is present and updates are not switched off.
  bool enabled = false;
  bool install_when_idle = false;

  bool operator==(const UpdateSettings&) const = default;
};

/// Reads the settings from the configuration object. Never fails: every bad
/// value falls back to its default.
UpdateSettings parse_update_settings(const Json& config);

/// The built-in settings of the fallback updater: no store, the built-in
/// cloud address, a check every 21600 s, idle installs allowed.
UpdateSettings fallback_settings();

/// "https://host[:port]" or "http://host[:port]" from an http(s) or ws(s)
/// address; nothing for any other prefix or an empty host.
std::optional<std::string> server_origin(std::string_view address);

/// Minutes after midnight from "H:M" (each side decimal digits with at most
/// one leading "+", hours below 24, minutes below 60).
std::optional<std::uint32_t> parse_clock(std::string_view text);

/// data home/larko/updates, computed afresh from `env` at each call.
std::filesystem::path updates_dir(const Environment& env);

/// Appends "[update {secs}] {message}" to the update log at `log`. Never fails
/// visibly; a symbolic link at `log` is not followed (the line is dropped).
void log_update(const std::filesystem::path& log, std::string_view message);

}  // namespace larko::updater
