#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "updater/feed.h"
#include "updater/http.h"
#include "updater/settings.h"

namespace larko::updater {

/// Everything one check needs besides the network.
struct CheckInputs {
  /// The settings with the effective store for this check.
  UpdateSettings settings;
  std::string running_version;
  std::filesystem::path log;      ///< the update log
  std::filesystem::path updates;  ///< the updates directory
  /// The trusted minisign public key (base64 of the key file); empty trusts
  /// no release.
  std::string public_key;
  /// False when the till was installed some other way than as an
  /// application image: the check asks, but downloads nothing, since the
  /// system's package manager updates such a till.
  bool downloads = true;
  /// Told the version of a newer release that such a till leaves alone.
  std::function<void(std::string_view version)> on_package_release;
  Platform platform = this_platform();
  /// The program a release must match in format and processor.
  std::filesystem::path reference_program = "/proc/self/exe";
  HttpLimits manifest_limits;
  HttpLimits release_limits = default_release_limits();
  /// Free space the disk keeps beside a release, at least.
  std::uint64_t space_margin = std::uint64_t{32} << 20;
  /// How often a download cut off midway is resumed within one check.
  int resume_attempts = 4;

  /// 1 GiB at most, an hour in all, at least 4 KiB/s over a minute.
  static HttpLimits default_release_limits();
};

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

/// One update check: asks the update server, downloads a newer release to
/// ".download-{version}" in the updates directory while hashing it (resuming
/// what an earlier check or a cut connection left, with Range and If-Range),
/// verifies it, moves it to release_file_name(version) and records it in
/// "pending.json". Before that it deletes release files not newer than the
/// running version, releases no record names (their record could not be
/// written) and partial downloads of other versions. The release's address
/// must be https when the update address is, and may not lead to a loopback
/// or link-local address unless the update address does. The error is the
/// text the caller logs; a failure leaves the update files as they were,
/// but for a partial download that a network failure cut off.
std::expected<CheckOutcome, std::string> check_and_download(const CheckInputs& inputs,
                                                            HttpClient& http);

}  // namespace larko::updater
