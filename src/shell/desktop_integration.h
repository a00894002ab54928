#pragma once

// The till's place on a Linux desktop: the sign-in autostart entry, and for
// a shell that runs from an application image the icon, the applications
// menu entry and a desktop shortcut placed once. Every file operation is
// best effort: a failure leaves the till running and the next start tries
// again. Contents that are already right are never written again.

#include <chrono>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/env.h"
#include "core/json.h"
#include "shell/relaunch.h"

namespace larko {

/// What the desktop files are made from and how `gio` is run.
struct DesktopSystem {
  const Machine& machine;
  /// The running program's own path; nothing when it cannot be found.
  std::optional<std::string> executable;
  /// Starts `gio`; the real one is core's spawn.
  Spawner spawn;
  /// Start-up waits for `gio` this long, then ends it.
  std::chrono::milliseconds gio_time_limit{3000};
};

/// The file names, in their directories.
inline constexpr char kAutostartEntryName[] = "larko-till.desktop";
inline constexpr char kOldAutostartEntryName[] = "larko.desktop";
inline constexpr char kMenuEntryName[] = "larko-till.desktop";
inline constexpr char kShortcutName[] = "Larko Till.desktop";
/// The shell's program name and window class, which the menu entry names as
/// its StartupWMClass so that desktops group the window with the entry.
inline constexpr char kProgramName[] = "larko-till";
/// The path the package installs as a link to the executable.
inline constexpr char kPackageLauncher[] = "/usr/bin/larko";

/// The application image the shell runs from: `APPIMAGE` when set and not
/// empty (an empty value names no file, so it counts as unset).
std::optional<std::string> appimage_path(const Environment& env);

/// The Exec value for a program path: the path in double quotes, escaped as
/// desktop entries require (`"`, `` ` ``, `$`, `\` and `%`). Ordinary paths
/// come out as they are. A path with a `%` is started through /bin/sh (as
/// its $0), since GLib refuses an entry whose program path holds one.
/// Nothing for a path that no entry can carry (control characters, text that
/// is not UTF-8).
std::optional<std::string> exec_value(std::string_view program);

/// The autostart entry for `program`; nothing when exec_value gives none.
std::optional<std::string> autostart_entry(std::string_view program);
/// The menu entry and desktop shortcut for `program`; likewise.
std::optional<std::string> launcher_entry(std::string_view program);

/// The desktop folder: the first usable XDG_DESKTOP_DIR line of
/// config home/user-dirs.dirs, else home/Desktop. Nothing without a home
/// folder.
std::optional<std::filesystem::path> desktop_dir(const Environment& env);

/// The program the autostart entry starts: the application image, else the
/// package's launcher link when it leads to the running program, else the
/// running program. Nothing when none is known.
std::optional<std::string> autostart_program(const DesktopSystem& system);

/// Refreshes config home/autostart/larko-till.desktop from a loaded
/// configuration object: removed when its `autostart` is false, written
/// otherwise. The older "larko.desktop" is always removed. Without a config
/// home nothing is done.
void sync_autostart(const DesktopSystem& system, const Json& config);

/// Installs the icon (never replacing one), refreshes the menu entry for
/// `appimage`, and places the desktop shortcut once (mode 0755), marked
/// trusted through `gio`. An empty `appimage`, or no home folder, writes
/// nothing.
void integrate_launcher(const DesktopSystem& system, std::string_view appimage,
                        std::span<const unsigned char> icon_png);

}  // namespace larko
