#include "support/tar_gz.h"

#include <archive.h>
#include <archive_entry.h>

#include <memory>

namespace larko::support {
namespace {

struct WriterFree {
  void operator()(archive* a) const { archive_write_free(a); }
};
struct ReaderFree {
  void operator()(archive* a) const { archive_read_free(a); }
};
struct EntryFree {
  void operator()(archive_entry* e) const { archive_entry_free(e); }
};
using Writer = std::unique_ptr<archive, WriterFree>;
using Reader = std::unique_ptr<archive, ReaderFree>;
using Entry = std::unique_ptr<archive_entry, EntryFree>;

std::string error_of(archive* a) {
  const char* text = archive_error_string(a);
  return text ? text : "the archive could not be written";
}

// libarchive's write callbacks, appending to a string.
la_ssize_t append_block(archive*, void* out, const void* buffer, size_t length) {
  static_cast<std::string*>(out)->append(static_cast<const char*>(buffer), length);
  return static_cast<la_ssize_t>(length);
}

}  // namespace

std::expected<std::string, std::string> tar_gz(const std::vector<ArchiveFile>& files,
                                               std::time_t when) {
  std::string bytes;
  Writer writer(archive_write_new());
  if (!writer) return std::unexpected(std::string("out of memory"));
  archive* a = writer.get();
  if (archive_write_add_filter_gzip(a) != ARCHIVE_OK ||
      archive_write_set_format_pax_restricted(a) != ARCHIVE_OK ||
      // Whole blocks only at the end, not padded to tar's 10 KiB records.
      archive_write_set_bytes_in_last_block(a, 1) != ARCHIVE_OK ||
      archive_write_open(a, &bytes, nullptr, append_block, nullptr) != ARCHIVE_OK)
    return std::unexpected(error_of(a));
  for (const ArchiveFile& file : files) {
    Entry entry(archive_entry_new());
    if (!entry) return std::unexpected(std::string("out of memory"));
    archive_entry_set_pathname_utf8(entry.get(), file.name.c_str());
    archive_entry_set_filetype(entry.get(), AE_IFREG);
    archive_entry_set_perm(entry.get(), 0600);
    archive_entry_set_size(entry.get(), static_cast<la_int64_t>(file.content.size()));
    archive_entry_set_mtime(entry.get(), when, 0);
    if (archive_write_header(a, entry.get()) != ARCHIVE_OK) return std::unexpected(error_of(a));
    if (!file.content.empty() && archive_write_data(a, file.content.data(), file.content.size()) !=
                                     static_cast<la_ssize_t>(file.content.size()))
      return std::unexpected(error_of(a));
  }
  if (archive_write_close(a) != ARCHIVE_OK) return std::unexpected(error_of(a));
  return bytes;
}

std::expected<std::vector<ArchiveFile>, std::string> read_tar_gz(std::string_view bytes,
                                                                 std::size_t max_bytes) {
  Reader reader(archive_read_new());
  if (!reader) return std::unexpected(std::string("out of memory"));
  archive* a = reader.get();
  archive_read_support_filter_gzip(a);
  archive_read_support_format_tar(a);
  if (archive_read_open_memory(a, bytes.data(), bytes.size()) != ARCHIVE_OK)
    return std::unexpected(error_of(a));
  std::vector<ArchiveFile> files;
  std::size_t total = 0;
  archive_entry* entry = nullptr;
  for (;;) {
    const int next = archive_read_next_header(a, &entry);
    if (next == ARCHIVE_EOF) break;
    if (next != ARCHIVE_OK) return std::unexpected(error_of(a));
    ArchiveFile file{archive_entry_pathname(entry) ? archive_entry_pathname(entry) : "", {}};
    char block[16384];
    for (;;) {
      const la_ssize_t n = archive_read_data(a, block, sizeof block);
      if (n < 0) return std::unexpected(error_of(a));
      if (n == 0) break;
      total += static_cast<std::size_t>(n);
      if (total > max_bytes) return std::unexpected(std::string("the archive is too large"));
      file.content.append(block, static_cast<std::size_t>(n));
    }
    files.push_back(std::move(file));
  }
  return files;
}

}  // namespace larko::support
