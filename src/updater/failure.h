#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.h"

namespace larko::updater {

/// The record of the last failed installation, in the updates directory.
inline constexpr char kLastFailureFile[] = "last-failure.json";

/// "last-failure.json": why the installation of `version` failed.
struct LastFailure {
  std::string version;
  std::uint64_t at = 0;  ///< when it failed, Unix seconds
  std::string reason;    ///< short, for the person at the till

  bool operator==(const LastFailure&) const = default;
};

/// The short reason for an installation error text: "the release is not
/// made for this till", "disk full", "the app's disk is read-only", "no
/// permission to replace the app", "installer signature check failed", "the
/// installer exited with code {}", "the release is no longer offered", or
/// else the text itself, trimmed, made printable and cut to 120 characters
/// followed by "…".
std::string classify_failure(std::string_view error);

/// The reason shown when what the update server sent could not be read: its
/// own words never reach the till screen.
inline constexpr char kUnreadableAnswer[] = "the update server's answer could not be read";

/// Why an installation failed: the text for the update log, the reason for
/// the person at the till, and whether the download can never install and
/// is thrown away (a passing failure keeps it for the next try).
struct InstallFailure {
  std::string text;
  std::string reason;
  bool discard = false;

  /// A failure that may pass (the network, the disk): reason classified.
  static InstallFailure passing(std::string text);
  /// A download that can never install (wrong file, bad signature, not
  /// newer, no longer offered): reason classified.
  static InstallFailure never_installs(std::string text);
  /// The update server's answer could not be read: kUnreadableAnswer.
  static InstallFailure unreadable_answer(std::string text);
};

/// Replaces "last-failure.json" in `updates` with `version`, now and the
/// classified `error`. Writes nothing when the updates directory, its parent
/// or the file is a symbolic link. Never fails visibly.
void write_last_failure(const std::filesystem::path& updates, std::string_view version,
                        std::string_view error);

/// The same with the reason as given (made printable).
void record_failure(const std::filesystem::path& updates, std::string_view version,
                    std::string_view reason);

/// The failure record while it still matters to `running`: its version is
/// newer and either nothing or that same version is pending. A record that no
/// longer matters is deleted; an unreadable one is left alone and reads as
/// nothing. A non-string `reason` reads as "unknown", a non-integer `at` as 0.
std::optional<LastFailure> read_last_failure(const std::filesystem::path& updates,
                                             std::string_view running);

/// {"at", "reason", "version"}, the form `update_status` answers.
Json last_failure_json(const LastFailure& failure);

/// False only when `path` is a symbolic link or cannot be looked at; a path
/// that does not exist is no link.
bool not_symlink(const std::filesystem::path& path);

}  // namespace larko::updater
