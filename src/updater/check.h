#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "updater/context.h"
#include "updater/feed.h"
#include "updater/http.h"
#include "updater/settings.h"

namespace larko::updater {

/// The text of a check refused for want of a built-in public key.
inline constexpr char kNoPublicKey[] =
    "no update key is built into this till, so no release can be trusted";

/// How a till that was not installed as an image is updated.
inline constexpr char kPackageManagerUpdates[] =
    "the system's package manager updates this till";

/// What a check that did not fail found.
enum class CheckOutcome {
  kNothingNewer,        ///< nothing newer is offered
  kAlreadyPending,      ///< the release on offer is downloaded already
  kDownloaded,          ///< a newer release was downloaded and verified
  kPackageManager,      ///< a newer release is offered; the package manager installs it
  kRolledBackRelease,   ///< the release on offer was rolled back; a newer one is awaited
};

/// Why the update server's answer could not be used.
struct FeedError {
  std::string text;
  /// The answer came and could not be read: the text quotes what the server
  /// sent, so the till screen shows kUnreadableAnswer instead.
  bool unreadable = false;
};

/// The update server's address for `settings` (base and store) with the
/// placeholders filled in. Errors: "no cloud url", "endpoint: {}".
std::expected<std::string, std::string> update_address(const UpdateSettings& settings,
                                                       const Platform& platform,
                                                       std::string_view running_version);

/// Asks the update server at `address` which release it offers: nothing for
/// a 204 answer or a release not newer than `running_version`; an error for
/// a failed transfer, another status or a manifest that cannot be used.
std::expected<std::optional<Release>, FeedError> fetch_offered_release(
    HttpClient& http, const std::string& address, const HttpLimits& limits,
    const Platform& platform, std::string_view running_version);

/// Told the version of a newer release that a till its package manager
/// updates leaves alone.
using PackageRelease = std::function<void(std::string_view version)>;

/// One update check with `settings` (the effective store filled in): asks
/// the update server, downloads a newer release to ".download-{version}" in
/// the updates directory while hashing it (resuming what an earlier check
/// or a cut connection left, with Range and If-Range), verifies it, moves
/// it to release_file_name(version) and records it in "pending.json". A till
/// that does not download (context.downloads()) only asks, and tells
/// `on_package_release`. Before that it deletes release files not newer
/// than the running version, releases no record names (their record could
/// not be written) and partial downloads of other versions. The release's
/// address must be https when the update address is, and may not lead to a
/// loopback or link-local address unless the update address does. The error
/// is the text the caller logs; a failure leaves the update files as they
/// were, but for a partial download that a network failure cut off.
std::expected<CheckOutcome, std::string> check_and_download(
    const UpdateContext& context, const UpdateSettings& settings,
    const PackageRelease& on_package_release = {});

}  // namespace larko::updater
