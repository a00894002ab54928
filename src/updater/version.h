#pragma once

#include <compare>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace larko::updater {

/// Two rules say whether one version is newer than another, each for the
/// versions it judges:
/// - loosely_newer, for version texts the shell has written down itself
///   (pending, failed and rolled-back releases, release file names, the
///   running build), which must never fail to compare;
/// - compare_semver, semantic-version precedence, for what an update
///   server offers, which is refused unless it is a semantic version.
/// They part on pre-releases of one version, whose suffix the loose rule
/// ignores: a till on 1.0.0-rc1 fetches the 1.0.0-rc2 a server offers
/// (newer by precedence), then refuses to keep it (not loosely newer).

/// Whether version text `a` is newer than `b`, by the loose rule: leading
/// "v"s dropped, a "-" marks a pre-release whose suffix is ignored,
/// dot-separated pieces compared as numbers (a piece that is not one counts
/// as 0), and on a tie only a release beats a pre-release.
bool loosely_newer(std::string_view a, std::string_view b);

/// A semantic version as the release manifest gives it.
struct SemVer {
  std::uint64_t major = 0, minor = 0, patch = 0;
  std::vector<std::string> pre;  ///< pre-release identifiers, empty for a release
  std::string build;             ///< build metadata, ignored by precedence
};

/// Parses "MAJOR.MINOR.PATCH[-pre][+build]", one leading "v" allowed. The
/// error says what is wrong.
std::expected<SemVer, std::string> parse_semver(std::string_view text);

/// Semantic-version precedence (build metadata ignored): the rule for what
/// an update server offers.
std::strong_ordering compare_semver(const SemVer& a, const SemVer& b);

/// True when `version` can name a release file: 1 to 40 characters, each an
/// ASCII letter or digit, "+", "-" or ".".
bool is_release_version(std::string_view version);

}  // namespace larko::updater
