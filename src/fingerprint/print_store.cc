/*
 * Keeps enrolled templates either as files in a folder or in a vector, depending on whether
 * `folder_` is set. With a folder, nothing is cached: each call goes to the disk, so a later store
 * on the same folder sees what an earlier one kept.
 */
#include "fingerprint/print_store.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "core/glib_ptr.h"

namespace larko::fingerprint {
namespace {

constexpr std::string_view kSuffix = ".print";

}  // namespace

PrintStore PrintStore::in_folder(std::filesystem::path folder) {
  return PrintStore(std::move(folder));
}

PrintStore PrintStore::in_memory() { return PrintStore(std::nullopt); }

// Requires `folder_` to be set. The name is the SHA-256 digest in hexadecimal plus the suffix, so
// equal bytes always lead to the same file, which is how `add` avoids duplicates and `remove`
// finds its target without a search.
std::filesystem::path PrintStore::file_of(std::string_view template_bytes) const {
  GUniquePtr<gchar> digest(g_compute_checksum_for_data(
      G_CHECKSUM_SHA256, reinterpret_cast<const guchar*>(template_bytes.data()),
      template_bytes.size()));
  return *folder_ / (std::string(digest.get()) + std::string(kSuffix));
}

std::vector<TemplateBytes> PrintStore::templates() const {
  if (!folder_) return memory_;
  std::vector<TemplateBytes> kept;
  std::error_code error;
  std::filesystem::directory_iterator it(*folder_, error);
  if (error) return kept;  // no folder yet: nothing enrolled
  std::vector<std::filesystem::path> files;
  for (const std::filesystem::directory_iterator end; it != end; it.increment(error)) {
    if (error) break;
    if (it->path().filename().string().ends_with(kSuffix)) files.push_back(it->path());
  }
  std::sort(files.begin(), files.end());  // the same order on every run
  for (const std::filesystem::path& file : files) {
    // An entry that can't be read is skipped, so it doesn't hide the others.
    if (auto bytes = read_record_file(file, kMaxTemplateBytes)) kept.push_back(std::move(*bytes));
  }
  return kept;
}

std::expected<void, FileError> PrintStore::add(std::string_view template_bytes) {
  if (!folder_) {
    // Memory has no file names to rule out duplicates, so the list is searched first.
    if (std::find(memory_.begin(), memory_.end(), template_bytes) == memory_.end())
      memory_.emplace_back(template_bytes);
    return {};
  }
  if (auto made = create_dir_all(*folder_); !made) return std::unexpected(made.error());
  return write_file_atomic(file_of(template_bytes), template_bytes);
}

std::expected<void, FileError> PrintStore::remove(std::string_view template_bytes) {
  if (!folder_) {
    std::erase(memory_, template_bytes);
    return {};
  }
  const std::filesystem::path file = file_of(template_bytes);
  // A file that is already gone counts as removed, so removing twice succeeds.
  if (::unlink(file.c_str()) != 0 && errno != ENOENT)
    return std::unexpected(error_from_errno(errno));
  return {};
}

}  // namespace larko::fingerprint
