#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/files.h"

namespace larko::updater {

/// "pending.json": a downloaded and verified release waiting to be installed.
struct PendingUpdate {
  std::string version;    ///< exactly as the update server sent it
  std::string file;       ///< full path of the downloaded file
  std::string signature;  ///< exactly as the update server sent it
  std::uint64_t at = 0;   ///< when the record was written, Unix seconds

  bool operator==(const PendingUpdate&) const = default;
};

inline constexpr char kPendingFile[] = "pending.json";

/// "Larko-Till_{version}_{arch}.AppImage" with this machine's architecture
/// word ("amd64" on 64-bit x86): the name a release's signature must carry.
std::string release_file_name(std::string_view version);

/// updates dir / release_file_name(version).
std::filesystem::path release_path(const std::filesystem::path& updates, std::string_view version);

/// The version a release file name of this machine carries, when `name` has
/// that form.
std::optional<std::string> release_version_of(std::string_view name);

/// Reads "pending.json" in `updates`. Missing, unreadable, not JSON, a
/// symbolic link or lacking a string `version`, `file` or `signature`: nothing.
std::optional<PendingUpdate> read_pending(const std::filesystem::path& updates);

/// The pending update when its version is newer than `running` and its file
/// exists (following links); nothing otherwise. Never deletes anything.
std::optional<PendingUpdate> pending_ready(const std::filesystem::path& updates,
                                           std::string_view running);

/// Replaces "pending.json" atomically (two-space indentation, sorted members).
std::expected<void, FileError> write_pending(const std::filesystem::path& updates,
                                             const PendingUpdate& pending);

/// Deletes "pending.json"; best effort.
void remove_pending(const std::filesystem::path& updates);

/// Creates the updates directory with its missing parents (0777 before the
/// mask) and makes sure it is a real directory: a symbolic link in its place
/// is refused (ELOOP), so nothing is ever written through one.
std::expected<void, FileError> prepare_updates_dir(const std::filesystem::path& updates);

}  // namespace larko::updater
