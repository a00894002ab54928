#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string_view>

#include "core/unique_fd.h"

namespace larko {

/// Largest size of the shell's log before it starts afresh; with its one
/// older file that keeps at most about twice this on disk.
inline constexpr std::uint64_t kShellLogMaxBytes = 1024 * 1024;

/// A log file capped in size. A line that would take the file past the cap
/// first turns the file into "{path}.1" (replacing the older one) and starts
/// a new, empty file. Several threads, and several processes each with its
/// own object, may append to the same file: every line is one write under a
/// lock on the file, and a writer whose file was turned into the older one
/// by another process opens the new one before it writes. The file is
/// created with mode 0666 before the mask, its folder (and missing parents)
/// with 0777 when it is missing; a link at the file's place is never
/// followed. Failures drop the line silently.
class RotatingLog {
 public:
  explicit RotatingLog(std::filesystem::path path, std::uint64_t max_bytes = kShellLogMaxBytes);
  RotatingLog(const RotatingLog&) = delete;
  RotatingLog& operator=(const RotatingLog&) = delete;

  /// Appends `line`, which carries its own line feed.
  void append(std::string_view line);

  /// Opens the file now rather than at the first line, so that the
  /// process holds its descriptor from the start; a failure is left for
  /// the first line to meet again.
  void open_now();

  const std::filesystem::path& path() const { return path_; }

 private:
  /// Opens path_ for appending into fd_; false when it cannot.
  bool open();

  const std::filesystem::path path_;
  const std::filesystem::path older_;
  const std::uint64_t max_bytes_;
  std::mutex lock_;
  UniqueFd fd_;  ///< guarded by lock_
};

}  // namespace larko
