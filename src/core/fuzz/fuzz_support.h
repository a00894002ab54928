#pragma once

// What the libFuzzer targets share: a check that ends the run the way a
// crash does, and a scratch folder for the readers that take files.

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "core/unique_fd.h"

namespace larko::fuzz {

/// Aborts, so that libFuzzer reports the input and keeps it.
inline void require(bool condition) {
  if (!condition) std::abort();
}

/// A fresh folder, removed with everything in it when the object goes away.
/// It lies in /dev/shm when that can be written (a file per run costs no
/// disk), else in TMPDIR or /tmp. A run that crashes leaves it behind.
class ScratchDir {
 public:
  ScratchDir() {
    const char* tmpdir = std::getenv("TMPDIR");
    const std::string base = ::access("/dev/shm", W_OK | X_OK) == 0 ? "/dev/shm"
                             : tmpdir && *tmpdir                   ? tmpdir
                                                                   : "/tmp";
    std::string name = base + "/larko-fuzz-XXXXXX";
    require(::mkdtemp(name.data()) != nullptr);
    path_ = name;
  }
  ~ScratchDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(std::string_view name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

/// Replaces the file at `path` with exactly `bytes`.
inline void write_bytes(const std::filesystem::path& path, std::string_view bytes) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  require(static_cast<bool>(fd));
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd.get(), bytes.data(), bytes.size());
    require(n > 0);
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace larko::fuzz
