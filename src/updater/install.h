#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "updater/feed.h"
#include "updater/http.h"
#include "updater/records.h"
#include "updater/settings.h"
#include "updater/updater.h"

namespace larko::updater {

/// Whether `pending` names the shell's own download: its version is 1 to 40
/// letters, digits, "+", "-" or "."; its `file` is exactly
/// release_path(updates, version); and neither the updates directory, its
/// parent nor the file is a symbolic link. The error is "pending update file
/// is not the one downloaded ({file})".
std::expected<void, std::string> check_own_download(const std::filesystem::path& updates,
                                                    const PendingUpdate& pending);

/// The text of an installation refused because the shell was installed
/// some other way than as an application image.
inline constexpr char kNotAnImage[] =
    "this till app does not run from an application image; update it with the system's package "
    "manager";

/// Everything one installation needs besides the network.
struct InstallInputs {
  /// The settings; their own store names the release line (never the one
  /// found through the till service).
  UpdateSettings settings;
  std::string running_version;
  std::filesystem::path updates;  ///< the updates directory
  std::filesystem::path log;      ///< the update log
  /// The trusted minisign public key (base64 of the key file).
  std::string public_key;
  /// The application image the shell runs from (`APPIMAGE`); unset or empty
  /// when it was installed some other way.
  std::optional<std::string> appimage;
  Platform platform = this_platform();
  /// The program the new image must match in format and processor.
  std::filesystem::path reference_program = "/proc/self/exe";
  HttpLimits manifest_limits;
  /// Stops the device agent for good; called once the new image is in place.
  std::function<void()> stop_agent;
  /// Starts a new shell once this process ends, and ends it.
  std::function<void()> relaunch;
};

/// Installs the pending update: checks the record again, asks the update
/// server whether the release is still offered, then puts the pending file in
/// place of the application image (swap_image). Success logs "{} installed:
/// restarting the till app" and calls `stop_agent`, then `relaunch`. A failure
/// logs "install failed: {}", records it in "last-failure.json", deletes the
/// download and "pending.json" (so a bad download is fetched afresh rather
/// than retried every minute) and gives the error text.
std::expected<void, std::string> install_pending(const InstallInputs& inputs,
                                                 const PendingUpdate& pending, HttpClient& http);

/// Replaces the file that `image` resolves to with the release at `source`.
/// The bytes are copied into a temporary file beside the image (one fixed
/// name, so a copy left by an interrupted attempt is reused, never piled
/// up), hashed on the way and verified against `signature`, `public_key`,
/// `version` and the release file name of that version, and checked to be a
/// program of the same kind as `reference` (the running executable); only
/// then is the copy given the image's mode and owner, flushed and renamed
/// over the image. The running image is never written
/// into, so a crash at any point leaves the whole old or the whole new file.
/// Errors carry the system's text ("Read-only file system", "Permission
/// denied", "No space left on device").
std::expected<void, std::string> swap_image(const std::filesystem::path& image,
                                            const std::filesystem::path& source,
                                            std::string_view signature, std::string_view public_key,
                                            std::string_view version,
                                            const std::filesystem::path& reference);

/// The name of the temporary copy swap_image makes beside an image named
/// `image_name`.
std::string swap_temp_name(std::string_view image_name);

/// install_pending as the updater loops call it: each call installs over the
/// updater thread's http client with `settings`, the built-in public key,
/// this build's version, updates_dir() and `APPIMAGE` from the process
/// environment, and the log it is given.
InstallPending built_in_installer(UpdateSettings settings, std::function<void()> stop_agent,
                                  std::function<void()> relaunch);

}  // namespace larko::updater
