#include "core/rotating_log.h"

#include <sys/file.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>

#include "core/files.h"

namespace larko {
namespace {

// Holds flock's exclusive lock on a descriptor for one scope.
class FileLock {
 public:
  explicit FileLock(int fd) : fd_(fd) {
    while (::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
    }
  }
  ~FileLock() { ::flock(fd_, LOCK_UN); }
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

 private:
  int fd_;
};

}  // namespace

RotatingLog::RotatingLog(std::filesystem::path path, std::uint64_t max_bytes)
    : path_(std::move(path)), older_(path_.string() + ".1"), max_bytes_(max_bytes) {}

bool RotatingLog::open() {
  auto opened = open_append(path_);
  if (!opened && opened.error().code == ENOENT && create_dir_all(path_.parent_path()))
    opened = open_append(path_);
  if (!opened) return false;
  fd_ = std::move(*opened);
  return true;
}

void RotatingLog::open_now() {
  if (path_.empty()) return;
  std::lock_guard guard(lock_);
  if (!fd_) (void)open();
}

void RotatingLog::append(std::string_view line) {
  if (path_.empty()) return;
  std::lock_guard guard(lock_);
  enum class Step { kWritten, kReopen, kGiveUp };
  // Under the file's lock; the descriptor is closed only after the lock is
  // let go, so that the unlock never meets a number reused meanwhile.
  auto try_write = [&]() -> Step {
    FileLock locked(fd_.get());
    struct stat mine;
    struct stat named;
    if (::fstat(fd_.get(), &mine) != 0) return Step::kGiveUp;
    // The name no longer leads to this file: someone rotated it. Its lines
    // go to the file that now has the name.
    if (::lstat(path_.c_str(), &named) != 0 || named.st_dev != mine.st_dev ||
        named.st_ino != mine.st_ino)
      return Step::kReopen;
    const auto size = static_cast<std::uint64_t>(mine.st_size);
    if (size > 0 && size + line.size() > max_bytes_) {
      // rename() replaces a link at the older name; it never follows one.
      if (::rename(path_.c_str(), older_.c_str()) != 0) return Step::kGiveUp;
      return Step::kReopen;
    }
    (void)write_all(fd_.get(), line);
    return Step::kWritten;
  };
  // Three rounds at most: another process may rotate the file between this
  // one's open and its lock, and this one may rotate it itself.
  for (int round = 0; round < 3; ++round) {
    if (!fd_ && !open()) return;
    if (try_write() != Step::kReopen) return;
    fd_.reset();
  }
}

}  // namespace larko
