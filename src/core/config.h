#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <variant>

#include "core/env.h"
#include "core/json.h"

namespace larko {

/// A device configuration that loaded and passed its checks.
struct DeviceConfig {
  std::string device;                 ///< the `device` field
  std::filesystem::path device_dir;   ///< data root joined with `device`
  Json object;                        ///< the file's object, `dataDir`/`keysDir` filled in
  std::uint16_t port = 0;
  bool kiosk = true;
};

/// No configuration file: the device has not been set up.
struct ConfigMissing {};

/// A configuration file that cannot be used, with one message for support.
struct ConfigUnreadable {
  std::string message;
};

using ConfigLoad = std::variant<DeviceConfig, ConfigMissing, ConfigUnreadable>;

/// The configuration file path: `LARKO_CONFIG` when set (even empty), else
/// "/etc/larko/config.json" when it exists, else config home/larko/config.json.
/// Without a config home (no home folder), an empty path, which names no file.
/// Computed afresh at every call.
std::filesystem::path config_path(const Machine& machine);

/// Why a configuration whose `device` cannot name a folder is unreadable.
inline constexpr char kBadDeviceFolderName[] =
    "config: \"device\" must name one folder: not empty, not starting with a dot, and without "
    "\"/\", \"\\\" or control characters";

/// True when `name` names one folder inside the data root: not empty, no
/// leading dot (so neither "." nor ".."), no path separator and no control
/// characters.
bool is_device_folder_name(std::string_view name);

/// Where device directories live for a configuration at `config`. An empty
/// path when that is the data home and there is none (no home folder).
std::filesystem::path data_root(const Machine& machine, const std::filesystem::path& config);

/// Reads and checks the configuration file. Never writes anything. A file
/// whose device folder would lie in a data home that does not exist (no home
/// folder) is unreadable, with kNoHomeFolder as its message.
ConfigLoad load_config(const Machine& machine);

/// "update.log" in the device directory of a loaded configuration, else in
/// the data root.
std::filesystem::path update_log_path(const Machine& machine, const ConfigLoad& load);

/// The shell's own log file.
inline constexpr char kShellLogName[] = "shell.log";

/// "shell.log" in the device directory of a loaded configuration, else in
/// the data root; an empty path when there is no data root (no home folder),
/// and then the shell's lines go to standard error alone.
std::filesystem::path shell_log_path(const Machine& machine, const ConfigLoad& load);

/// Largest configuration file the shell reads; anything bigger is refused
/// rather than parsed (a real one is a few hundred bytes).
inline constexpr std::size_t kMaxConfigBytes = 4 * 1024 * 1024;
/// Deepest nesting the configuration may have; a real one has three levels.
inline constexpr int kMaxConfigDepth = 64;

}  // namespace larko
