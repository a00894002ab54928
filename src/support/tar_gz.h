#pragma once

#include <ctime>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace larko::support {

/// One file of an archive: its name inside it and its bytes.
struct ArchiveFile {
  std::string name;
  std::string content;
};

/// A gzip-compressed tar archive (POSIX pax format) of `files`, each a
/// regular file of mode 0600 dated `when`, made in memory with libarchive.
/// The error is libarchive's text.
std::expected<std::string, std::string> tar_gz(const std::vector<ArchiveFile>& files,
                                               std::time_t when);

/// The files of a .tar.gz made by tar_gz (or any tar.gz): the test side's
/// reader, and a check of what was written. Reads at most `max_bytes` of
/// content in all.
std::expected<std::vector<ArchiveFile>, std::string> read_tar_gz(std::string_view bytes,
                                                                 std::size_t max_bytes = 64 << 20);

}  // namespace larko::support
