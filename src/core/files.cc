/*
 * Reads, writes, moves and copies files through system calls, returning failures as errno values
 * with their text. Both atomic writers share one path: a temporary file beside the target is
 * filled and flushed, then given the target's name, and then the directory is synced. Moves that
 * must not replace anything ask the kernel first and fall back to claiming the name. Since later
 * calls can overwrite errno, it is captured before any cleanup.
 */
#include "core/files.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "core/crypto.h"

namespace larko {
namespace {

// The limit is tested twice: from the reported size, to refuse a large regular file before
// reading, and again while reading, because a pipe has no such size and a file can grow. The limit
// itself is allowed: with 100, a file of 100 bytes is read and one of 101 gives EFBIG.
std::expected<std::string, FileError> read_fd(int fd, std::size_t max_bytes) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return std::unexpected(error_from_errno(errno));
  if (S_ISDIR(st.st_mode)) return std::unexpected(error_from_errno(EISDIR));
  if (S_ISREG(st.st_mode) && static_cast<std::size_t>(st.st_size) > max_bytes)
    return std::unexpected(error_from_errno(EFBIG));
  std::string content;
  char buffer[65536];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(error_from_errno(errno));
    }
    if (n == 0) break;
    if (content.size() + static_cast<std::size_t>(n) > max_bytes)
      return std::unexpected(error_from_errno(EFBIG));
    content.append(buffer, static_cast<std::size_t>(n));
  }
  return content;
}

std::expected<void, FileError> fsync_dir(const std::filesystem::path& dir) {
  // A bare file name has an empty parent path, which here means the working directory.
  UniqueFd fd(::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return std::unexpected(error_from_errno(errno));
  ::fsync(fd.get());
  return {};
}

// Writes `content` to a fresh temporary file beside `path`, with `mode` when
// given, and returns its name; the caller moves it into place.
std::expected<std::filesystem::path, FileError> write_temporary(
    const std::filesystem::path& path, std::string_view content,
    std::optional<mode_t> mode = std::nullopt) {
  // An empty path names no file; its temporary would land in the working
  // directory.
  if (!path.has_filename()) return std::unexpected(error_from_errno(ENOENT));
  std::filesystem::path dir = path.parent_path();
  for (int attempt = 0; attempt < 16; ++attempt) {
    // For "a/c.json" this gives "a/.c.json.tmp-" and 12 hex digits. Staying in the same directory
    // keeps the later rename or link within one file system.
    std::filesystem::path temp =
        dir / ("." + path.filename().string() + ".tmp-" + random_hex(6));
    UniqueFd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
    if (!fd) {
      // O_EXCL never opens an existing entry, so a taken name costs one attempt and a new random
      // suffix is drawn.
      if (errno == EEXIST) continue;
      return std::unexpected(error_from_errno(errno));
    }
    std::expected<void, FileError> written;
    // The mode passed to open() is cut by the mask, while fchmod sets it exactly. It runs before
    // any content is written.
    if (mode && ::fchmod(fd.get(), *mode) != 0) written = std::unexpected(error_from_errno(errno));
    if (written) written = write_all(fd.get(), content);
    // The bytes must reach the disk before the file gets its final name, or a crash could leave
    // that name on incomplete content.
    if (written && ::fsync(fd.get()) != 0) written = std::unexpected(error_from_errno(errno));
    if (!written) {
      ::unlink(temp.c_str());
      return std::unexpected(written.error());
    }
    return temp;
  }
  return std::unexpected(error_from_errno(EEXIST));
}

}  // namespace

std::string system_error_text(int code) {
  char buffer[256];
  // GNU strerror_r returns the text, which may or may not live in `buffer`.
  return ::strerror_r(code, buffer, sizeof buffer);
}

FileError error_from_errno(int code) { return FileError{code, system_error_text(code)}; }

std::expected<std::string, FileError> read_file(const std::filesystem::path& path,
                                                std::size_t max_bytes) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!fd) return std::unexpected(error_from_errno(errno));
  // Non-blocking only so that opening a FIFO cannot hang; reads block again.
  ::fcntl(fd.get(), F_SETFL, 0);
  return read_fd(fd.get(), max_bytes);
}

std::expected<std::string, FileError> read_record_file(const std::filesystem::path& path,
                                                       std::size_t max_bytes) {
  // O_NOFOLLOW covers the last path component; links in parent directories are still followed.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK));
  if (!fd) return std::unexpected(error_from_errno(errno));
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(error_from_errno(errno));
  // The kind is checked on the open descriptor, not the name, so swapping the entry after open()
  // changes nothing.
  if (!S_ISREG(st.st_mode)) return std::unexpected(error_from_errno(EINVAL));
  ::fcntl(fd.get(), F_SETFL, 0);
  return read_fd(fd.get(), max_bytes);
}

// Tries the innermost directory first and climbs only on ENOENT. For "a/b/c" with just "a"
// present, mkdir fails for "a/b/c", the recursive call makes "a/b", and the second mkdir makes
// "a/b/c".
std::expected<void, FileError> create_dir_all(const std::filesystem::path& dir) {
  if (dir.empty()) return {};
  if (::mkdir(dir.c_str(), 0777) == 0) return {};
  int error = errno;
  if (error == ENOENT) {
    std::filesystem::path parent = dir.parent_path();
    // Ends the recursion at a single relative name or at the root, which have no further parent to
    // make.
    if (parent.empty() || parent == dir) return std::unexpected(error_from_errno(error));
    if (auto made = create_dir_all(parent); !made) return made;
    if (::mkdir(dir.c_str(), 0777) == 0) return {};
    error = errno;
  }
  struct stat st;
  // EEXIST also comes back for a file, so the kind is checked. stat follows links, so a link to a
  // directory counts as one. This also accepts a directory another process made in the meantime.
  if (error == EEXIST && ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
  return std::unexpected(error_from_errno(error));
}

std::expected<void, FileError> write_file_atomic(const std::filesystem::path& path,
                                                 std::string_view content,
                                                 std::optional<mode_t> mode) {
  auto temp = write_temporary(path, content, mode);
  if (!temp) return std::unexpected(temp.error());
  if (::rename(temp->c_str(), path.c_str()) != 0) {
    FileError error = error_from_errno(errno);
    ::unlink(temp->c_str());
    return std::unexpected(error);
  }
  return fsync_dir(path.parent_path());
}

std::expected<void, FileError> write_new_file_atomic(const std::filesystem::path& path,
                                                     std::string_view content) {
  auto temp = write_temporary(path, content);
  if (!temp) return std::unexpected(temp.error());
  // link() fails with EEXIST instead of replacing, unlike rename().
  int linked = ::link(temp->c_str(), path.c_str());
  if (linked != 0 && (errno == EPERM || errno == ENOTSUP || errno == EOPNOTSUPP)) {
    // File systems without hard links: check, then rename.
    struct stat st;
    // lstat makes a dangling link count as taken.
    if (::lstat(path.c_str(), &st) == 0) {
      errno = EEXIST;
    } else {
      linked = ::rename(temp->c_str(), path.c_str());
    }
  }
  // The error is taken before unlink can change errno. After a successful link the temporary name
  // is a second name for the same file and must go; after the fallback rename it no longer exists
  // and unlink does nothing.
  FileError error = linked == 0 ? FileError{} : error_from_errno(errno);
  ::unlink(temp->c_str());
  if (linked != 0) return std::unexpected(error);
  return fsync_dir(path.parent_path());
}

int kernel_rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  return errno;
}

std::expected<void, FileError> move_no_replace(const std::filesystem::path& from,
                                               const std::filesystem::path& to,
                                               NoReplaceRename rename) {
  const int refused = rename(from, to);
  if (refused == 0) return {};
  // Just these two answers mean the operation is unsupported. Others, EEXIST among them, are final
  // and leave `to` untouched.
  if (refused != EINVAL && refused != ENOSYS) return std::unexpected(error_from_errno(refused));

  // No atomic no-replace rename here. A hard link would do for a file but
  // not for a directory, and not where the file system has no links; so the
  // name is claimed with an exclusive create of the kind rename() may
  // replace (an empty directory for a directory, a file otherwise), and
  // only our own claim is ever replaced.
  struct stat st;
  // lstat classes a link to a directory as a non-directory, matching rename(), which moves the
  // link itself.
  if (::lstat(from.c_str(), &st) != 0) return std::unexpected(error_from_errno(errno));
  const bool directory = S_ISDIR(st.st_mode);
  if (directory) {
    if (::mkdir(to.c_str(), 0700) != 0) return std::unexpected(error_from_errno(errno));
  } else {
    UniqueFd claim(::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!claim) return std::unexpected(error_from_errno(errno));
  }
  // On failure the claim is withdrawn, so the caller does not find an empty entry at `to`.
  if (::rename(from.c_str(), to.c_str()) != 0) {
    FileError error = error_from_errno(errno);
    if (directory)
      ::rmdir(to.c_str());
    else
      ::unlink(to.c_str());
    return std::unexpected(error);
  }
  return {};
}

std::expected<UniqueFd, FileError> open_append(const std::filesystem::path& path) {
  UniqueFd fd(::open(path.c_str(),
                     O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW, 0666));
  if (!fd) return std::unexpected(error_from_errno(errno));
  return fd;
}

std::expected<void, FileError> write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(error_from_errno(errno));
    }
    // After a short write the rest is sent: if 4 of 10 bytes were taken, the next call offers the
    // remaining 6. On an error the earlier part stays written.
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// The order matters: old content goes first, then parents are made, then a plain mkdir, which
// fails with EEXIST if something took the name again. An existing directory is therefore never
// adopted with its contents or mode.
std::expected<RunFolder, FileError> RunFolder::make(const std::filesystem::path& path) {
  std::error_code error;
  // remove_all removes a link itself, not what it points at.
  std::filesystem::remove_all(path, error);
  if (error) return std::unexpected(error_from_errno(error.value()));
  if (auto parent = create_dir_all(path.parent_path()); !parent) return std::unexpected(parent.error());
  if (::mkdir(path.c_str(), 0700) != 0) return std::unexpected(error_from_errno(errno));
  return RunFolder(path);
}

RunFolder::~RunFolder() {
  // A moved-from object has an empty path, so the folder is removed once, by its last owner.
  if (path_.empty()) return;
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

// A block is shown to `seen` after write_all has accepted all of it, so a failed block is not
// reported. The flag in the error is true for a failed read and false for a failed write.
std::expected<void, CopyError> copy_stream(int in, int out,
                                           const std::function<void(std::string_view)>& seen) {
  std::vector<char> block(1 << 20);
  for (;;) {
    const ssize_t n = ::read(in, block.data(), block.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(CopyError{true, errno});
    if (n == 0) return {};
    const std::string_view bytes(block.data(), static_cast<std::size_t>(n));
    if (auto written = write_all(out, bytes); !written)
      return std::unexpected(CopyError{false, written.error().code});
    if (seen) seen(bytes);
  }
}

}  // namespace larko
