/*
 * Keeps the record of a release waiting to be installed as one JSON object in the updates
 * directory, and builds and takes apart the names of release files. write_pending stores the four
 * members that read_pending looks up, and pending_ready adds checks against the running version
 * and the disk. Nothing is cached, so each read goes to the file again.
 */
#include "updater/records.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "core/json.h"
#include "updater/feed.h"
#include "updater/version.h"

namespace larko::updater {
namespace {

constexpr std::string_view kReleasePrefix = "Larko-Till_";
// A real record is a few hundred bytes.
constexpr std::size_t kMaxRecordBytes = 64 * 1024;

// Shared by release_file_name and release_version_of, so both directions agree on the architecture
// word.
std::string release_suffix() {
  std::string suffix = "_";
  suffix += this_platform().release_arch;
  suffix += ".AppImage";
  return suffix;
}

}  // namespace

std::string release_file_name(std::string_view version) {
  return std::string(kReleasePrefix) + std::string(version) + release_suffix();
}

std::filesystem::path release_path(const std::filesystem::path& updates, std::string_view version) {
  return updates / release_file_name(version);
}

std::optional<std::string> release_version_of(std::string_view name) {
  const std::string suffix = release_suffix();
  if (!name.starts_with(kReleasePrefix) || !name.ends_with(suffix)) return std::nullopt;
  name.remove_prefix(kReleasePrefix.size());
  name.remove_suffix(suffix.size());
  if (name.empty()) return std::nullopt;
  return std::string(name);
}

std::optional<PendingUpdate> read_pending(const std::filesystem::path& updates) {
  auto text = read_record_file(updates / kPendingFile, kMaxRecordBytes);
  if (!text) return std::nullopt;
  auto json = parse_json(*text);
  if (!json) return std::nullopt;
  auto version = string_member(*json, "version");
  auto file = string_member(*json, "file");
  auto signature = string_member(*json, "signature");
  if (!version || !file || !signature) return std::nullopt;
  PendingUpdate pending{*version, *file, *signature, 0};
  // `at` is the one optional member: absent or not an unsigned integer, it stays 0 and the record
  // still counts.
  if (auto at = json->find("at"); at != json->end() && is_unsigned_integer(*at))
    pending.at = at->get<std::uint64_t>();
  return pending;
}

std::optional<PendingUpdate> pending_ready(const std::filesystem::path& updates,
                                           std::string_view running) {
  auto pending = read_pending(updates);
  if (!pending || !loosely_newer(pending->version, running)) return std::nullopt;
  std::error_code error;
  // With the error code overload, a check that fails counts as a missing file instead of throwing.
  if (!std::filesystem::exists(pending->file, error)) return std::nullopt;
  return pending;
}

std::expected<void, FileError> write_pending(const std::filesystem::path& updates,
                                             const PendingUpdate& pending) {
  Json record = {{"at", pending.at},
                 {"file", pending.file},
                 {"signature", pending.signature},
                 {"version", pending.version}};
  return write_file_atomic(updates / kPendingFile, to_pretty_json(record));
}

void remove_pending(const std::filesystem::path& updates) {
  ::unlink((updates / kPendingFile).c_str());
}

std::expected<void, FileError> prepare_updates_dir(const std::filesystem::path& updates) {
  if (auto made = create_dir_all(updates); !made) return made;
  struct stat st;
  // lstat looks at the entry itself; stat would follow a link and report the directory behind it,
  // so the next test could not see the link. Testing for a link first only decides the error,
  // ELOOP rather than ENOTDIR.
  if (::lstat(updates.c_str(), &st) != 0) return std::unexpected(error_from_errno(errno));
  if (S_ISLNK(st.st_mode)) return std::unexpected(error_from_errno(ELOOP));
  if (!S_ISDIR(st.st_mode)) return std::unexpected(error_from_errno(ENOTDIR));
  return {};
}

}  // namespace larko::updater
