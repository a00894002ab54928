#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace larko::updater {

/// The names this build puts in the update address and looks up in a
/// manifest's `platforms`.
struct Platform {
  std::string target = "linux";  ///< the operating system
  std::string arch;              ///< the processor architecture, "x86_64" on 64-bit x86
  std::string package = "appimage";
  /// The architecture word of release file names, "amd64" on 64-bit x86.
  std::string release_arch;
};

/// The platform this shell was built for.
Platform this_platform();

/// "{base}/updates/{{target}}/{{arch}}/{{current_version}}?store={store}"
/// with the store percent-encoded (upper-case hexadecimal), or
/// "…?channel=stable" when the store is empty or "pending".
std::string build_endpoint(std::string_view base, std::string_view store);

/// Replaces {{target}}, {{arch}} and {{current_version}} in an address.
std::string expand_endpoint(std::string_view endpoint, const Platform& platform,
                            std::string_view current_version);

/// A release the update server offers.
struct Release {
  std::string version;
  std::string url;
  std::string signature;
  std::optional<std::string> notes;
  std::optional<std::string> pub_date;
};

/// Reads a manifest body. Nothing when the release is not newer than
/// `current_version` by semantic-version precedence; an error with the
/// manifest reader's text when the manifest cannot be used.
std::expected<std::optional<Release>, std::string> read_manifest(std::string_view body,
                                                                 const Platform& platform,
                                                                 std::string_view current_version);

}  // namespace larko::updater
