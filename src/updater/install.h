#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "updater/context.h"
#include "updater/failure.h"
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

/// What the relaunch after an installation needs to see the new version
/// through its trial: when the new image ends before `confirmed` exists,
/// the previous image is started instead, and that start rolls it back.
struct TrialWatch {
  std::filesystem::path confirmed;       ///< written by the new version once it showed its page
  std::filesystem::path previous_image;  ///< "{image}.previous"
};

/// What an installation does once the new image is in place.
struct AfterInstall {
  /// Stops the device agent for good.
  std::function<void()> stop_agent;
  /// Starts a new shell once this process ends, and ends it.
  std::function<void(const TrialWatch&)> relaunch;
};

/// Installs the pending update: checks the record again, asks the update
/// server whether the release is still offered (with `settings`, whose own
/// store names the release line, never the one found through the till
/// service), then puts the pending file in place of the application image
/// (swap_image), keeping the old one as "{image}.previous" and recording
/// the trial of the new one. Success logs "{} installed: restarting the
/// till app" and calls `after.stop_agent`, then `after.relaunch`. A failure
/// logs "install failed: {}" and records its reason in "last-failure.json";
/// a download that can never install (another file, a bad signature, not
/// newer, no longer offered, a till not installed as an image) is deleted
/// with "pending.json", while any other failure keeps both for the next
/// try.
std::expected<void, InstallFailure> install_pending(const UpdateContext& context,
                                                    const UpdateSettings& settings,
                                                    const PendingUpdate& pending,
                                                    const AfterInstall& after = {});

/// One swap of an application image.
struct SwapRequest {
  /// The application image; a link to it is followed, the file replaced.
  std::filesystem::path image;
  /// The verified download.
  std::filesystem::path source;
  std::string signature, public_key, version;
  /// The program the new image must match in format and processor.
  std::filesystem::path reference = "/proc/self/exe";
  /// Runs once the new image is ready beside the old one and the old one is
  /// kept as "{image}.previous", just before the new one takes the name,
  /// with the image's real path; an error stops the swap.
  std::function<std::expected<void, std::string>(const std::filesystem::path& image)> before_swap;
};

/// Replaces the file that `request.image` resolves to with the release at
/// `source`. The bytes are copied into a temporary file beside the image
/// (one fixed name, so a copy left by an interrupted attempt is reused,
/// never piled up), hashed on the way and verified against the signature,
/// key, version and the release file name of that version, and checked to
/// be a program of the same kind as `reference`; only then is the copy given
/// the image's mode and owner and flushed, the old image kept as
/// "{image}.previous" (a hard link, or a copy where the file system has
/// none, flushed), and the copy renamed over the image. The running image
/// is never written into, so a crash at any point leaves the whole old or
/// the whole new file. A release that fails its checks can never install
/// (`discard`); errors of the disk ("Read-only file system", "Permission
/// denied", "No space left on device") may pass.
std::expected<void, InstallFailure> swap_image(const SwapRequest& request);

/// The name of the temporary copy swap_image makes beside an image named
/// `image_name`.
std::string swap_temp_name(std::string_view image_name);

/// install_pending with `settings` and `after`, as the updater loops call it.
InstallPending built_in_installer(UpdateSettings settings, AfterInstall after);

}  // namespace larko::updater
