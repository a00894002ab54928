#pragma once

#include <sys/types.h>

#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/unique_fd.h"

namespace larko {

/// A failed file operation: the errno value and the system's text for it.
struct FileError {
  int code = 0;
  std::string text;
};

FileError error_from_errno(int code);

/// The system's text for an errno value ("No such file or directory").
std::string system_error_text(int code);

/// Reads a whole file, following symlinks. Files larger than `max_bytes`
/// fail with EFBIG rather than being read into memory.
std::expected<std::string, FileError> read_file(const std::filesystem::path& path,
                                                std::size_t max_bytes);

/// Reads a record file the shell wrote itself. Refuses a symlink or anything
/// but a regular file, so a planted link cannot make the shell read (or, in
/// the writer, replace) another file.
std::expected<std::string, FileError> read_record_file(const std::filesystem::path& path,
                                                       std::size_t max_bytes);

/// Creates a directory and its missing parents with mode 0777 before the
/// process's file-creation mask. An existing directory is success.
std::expected<void, FileError> create_dir_all(const std::filesystem::path& dir);

/// Replaces `path` with `content` atomically: the bytes go to a temporary
/// file in the same directory (mode 0666 before the mask), are flushed to
/// disk and renamed over the target, so a crash leaves either the old file or
/// the new one, never half of one. A symlink at `path` is replaced, not
/// followed. The directory must exist. With `mode`, the file gets exactly
/// that mode whatever the mask; it is set on the temporary file's descriptor,
/// so no name is looked up again for it.
std::expected<void, FileError> write_file_atomic(const std::filesystem::path& path,
                                                 std::string_view content,
                                                 std::optional<mode_t> mode = std::nullopt);

/// Like write_file_atomic, but fails with EEXIST (and writes nothing) when
/// `path` already exists; the check and the rename are one step.
std::expected<void, FileError> write_new_file_atomic(const std::filesystem::path& path,
                                                     std::string_view content);

/// An atomic rename that fails with EEXIST rather than replace anything at
/// `to`. Answers 0 or an errno value. The seam under move_no_replace, so that
/// tests can stand in for file systems and kernels that lack one.
using NoReplaceRename = int (*)(const std::filesystem::path& from, const std::filesystem::path& to);

/// renameat2 with RENAME_NOREPLACE.
int kernel_rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to);

/// Moves `from` to `to` within one file system and fails with EEXIST rather
/// than replace anything already at `to`. Where `rename` answers EINVAL or
/// ENOSYS (NFS, many FUSE mounts, older kernels), the name `to` is first
/// claimed by creating an empty entry of the same kind there (a directory
/// for a directory, a file for anything else), which fails when the name is
/// taken, and `from` is then renamed onto that claim.
std::expected<void, FileError> move_no_replace(const std::filesystem::path& from,
                                               const std::filesystem::path& to,
                                               NoReplaceRename rename = kernel_rename_no_replace);

/// Opens a file for appending, creating it with mode 0666 before the mask.
/// The descriptor is close-on-exec. A symlink at `path` is refused (ELOOP),
/// so a planted link cannot make the shell append to another file.
std::expected<UniqueFd, FileError> open_append(const std::filesystem::path& path);

/// Writes all of `data` to `fd`, retrying short writes.
std::expected<void, FileError> write_all(int fd, std::string_view data);

/// Why a copy stopped: reading `in` failed, or writing `out` did, with the
/// errno value.
struct CopyError {
  bool reading = false;
  int code = 0;
};

/// Copies the rest of `in` to `out` in fixed blocks; `seen`, when given,
/// sees exactly the bytes written, in order (a hash of the copy).
std::expected<void, CopyError> copy_stream(int in, int out,
                                           const std::function<void(std::string_view)>& seen = {});

/// A folder for one run of the shell: whatever an earlier run left there
/// (one that crashed, say) is removed, and it is made afresh, private to
/// this user (0700); it is removed again, with everything in it, when the
/// object goes away. A link at its place is removed, never followed.
class RunFolder {
 public:
  static std::expected<RunFolder, FileError> make(const std::filesystem::path& path);
  RunFolder(RunFolder&& other) noexcept : path_(std::exchange(other.path_, {})) {}
  RunFolder& operator=(RunFolder&&) = delete;
  RunFolder(const RunFolder&) = delete;
  ~RunFolder();

  const std::filesystem::path& path() const { return path_; }

 private:
  explicit RunFolder(std::filesystem::path path) : path_(std::move(path)) {}
  std::filesystem::path path_;
};

}  // namespace larko
