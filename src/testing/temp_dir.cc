/*
 * Gives tests scratch directories, whole-file reading and writing, and a directory that refuses
 * changes for a while. A ReadOnlyDir inside a TempDir must be destroyed first: for root it sets
 * the immutable flag, which the chmod calls in the TempDir clean-up do not clear.
 */
#include "testing/temp_dir.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <unistd.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <system_error>

namespace larko::testing {

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "larko-test-XXXXXX").string();
  // mkdtemp replaces the X characters in place, so the pattern then holds the real path.
  if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  // Errors are collected here and dropped, because a destructor must not throw.
  std::error_code ignored;
  // Tests may leave read-only directories behind; open them up first.
  for (auto it = std::filesystem::recursive_directory_iterator(
           path_, std::filesystem::directory_options::skip_permission_denied, ignored);
       it != std::filesystem::recursive_directory_iterator(); it.increment(ignored)) {
    // is_directory follows links, so without the symlink test chmod could change a directory
    // outside the tree.
    if (it->is_directory(ignored) && !it->is_symlink(ignored)) ::chmod(it->path().c_str(), 0700);
  }
  ::chmod(path_.c_str(), 0700);
  std::filesystem::remove_all(path_, ignored);
}

void write_text(const std::filesystem::path& path, std::string_view content) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
}

std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

namespace {

bool set_immutable(const std::filesystem::path& dir, bool on) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  int flags = 0;
  bool done = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
  if (done) {
    // Changes one bit of the flags just read, so the directory's other attributes survive.
    flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
    done = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
  }
  ::close(fd);
  return done;
}

}  // namespace

ReadOnlyDir::ReadOnlyDir(std::filesystem::path dir) : dir_(std::move(dir)) {
  if (::geteuid() == 0) {
    ok_ = immutable_ = set_immutable(dir_, true);
  } else {
    ok_ = ::chmod(dir_.c_str(), 0555) == 0;
  }
}

ReadOnlyDir::~ReadOnlyDir() {
  // Undoes only the method that took effect; immutable_ tells which one it was.
  if (immutable_)
    set_immutable(dir_, false);
  else if (ok_)
    ::chmod(dir_.c_str(), 0755);
}

}  // namespace larko::testing
