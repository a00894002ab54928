#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace larko {

/// A new version on trial: when it ends before the file `confirmed` exists,
/// `fallback` (the previous image) is started instead, which puts itself
/// back in place.
struct RelaunchWatch {
  std::string confirmed;
  std::string fallback;
  bool operator==(const RelaunchWatch&) const = default;
};

/// What the shell asks of its keeper before it ends: start `program` in
/// its place, watched through its trial when `watch` is set.
struct RelaunchRequest {
  std::string program;
  std::optional<RelaunchWatch> watch;
  bool operator==(const RelaunchRequest&) const = default;
};

/// The most a request may take: one write of this size to a pipe is whole
/// or nothing, and the keeper reads no more.
inline constexpr std::size_t kMaxRelaunchRequest = 4096;

/// The request as the shell writes it to the keeper, lines of text:
///   "larko relaunch 1", "program={path}", and on trial
///   "confirmed={path}", "fallback={path}".
/// Refused when a path is not absolute or holds a line break or a NUL, or
/// the whole is longer than kMaxRelaunchRequest.
std::expected<std::string, std::string> serialise_relaunch_request(const RelaunchRequest& request);

/// Reads what `serialise_relaunch_request` wrote; says why anything else is
/// refused (too long, an unknown first line or key, a key twice, a path not
/// absolute, a watch with one of its paths alone, no end of line).
std::expected<RelaunchRequest, std::string> parse_relaunch_request(std::string_view text);

}  // namespace larko
