#pragma once

#include <expected>
#include <filesystem>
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
  Platform platform = this_platform();
  /// The program a release must match in format and processor.
  std::filesystem::path reference_program = "/proc/self/exe";
  HttpLimits manifest_limits;
  HttpLimits release_limits = default_release_limits();

  /// 1 GiB at most, an hour in all, at least 4 KiB/s over a minute.
  static HttpLimits default_release_limits();
};

/// The text of a check refused for want of a built-in public key.
inline constexpr char kNoPublicKey[] =
    "no update key is built into this till, so no release can be trusted";

/// The update server's address for `settings` (base and store) with the
/// placeholders filled in. Errors: "no cloud url", "endpoint: {}".
std::expected<std::string, std::string> update_address(const UpdateSettings& settings,
                                                       const Platform& platform,
                                                       std::string_view running_version);

/// Asks the update server at `address` which release it offers: nothing for
/// a 204 answer or a release not newer than `running_version`; an error for
/// a failed transfer, another status or a manifest that cannot be used.
std::expected<std::optional<Release>, std::string> fetch_offered_release(
    HttpClient& http, const std::string& address, const HttpLimits& limits,
    const Platform& platform, std::string_view running_version);

/// One update check: asks the update server, downloads a newer release to a
/// temporary file in the updates directory while hashing it, verifies it,
/// moves it to "Larko-Till_{version}_amd64.AppImage" and records it in
/// "pending.json". Also deletes release files not newer than the running
/// version. The error is the text the caller logs; a failure leaves the
/// update files as they were.
std::expected<void, std::string> check_and_download(const CheckInputs& inputs, HttpClient& http);

}  // namespace larko::updater
