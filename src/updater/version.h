#pragma once

#include <compare>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace larko::updater {

/// Whether version text `a` is newer than `b`, by the shell's own rule, the
/// one for the versions it has written down itself (pending, failed and
/// rolled-back releases, the running build); the manifest's versions are
/// judged by semantic-version precedence (compare_semver) instead:
/// leading "v"s dropped, a "-" marks a pre-release whose suffix is ignored,
/// dot-separated pieces compared as numbers (a piece that is not one counts
/// as 0), and on a tie only a release beats a pre-release.
bool is_newer(std::string_view a, std::string_view b);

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
