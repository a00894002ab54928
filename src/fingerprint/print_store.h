#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/files.h"
#include "fingerprint/reader.h"

namespace larko::fingerprint {

/// The templates a reader backend enrolled on this till, kept so that a
/// finger enrolled a second time is noticed although an "enroll" request
/// carries no gallery. Each template is one file in a folder of the device
/// directory, named after a digest of its bytes, so "delete" can forget it
/// again. Without a folder the store lasts as long as the helper.
class PrintStore {
 public:
  /// Kept in `folder`, which is made when the first template is added.
  static PrintStore in_folder(std::filesystem::path folder);
  /// Kept in memory only.
  static PrintStore in_memory();

  /// Every kept template; files that cannot be read are left out.
  std::vector<TemplateBytes> templates() const;
  /// Keeps a template; keeping one twice keeps it once.
  std::expected<void, FileError> add(std::string_view template_bytes);
  /// Forgets a template; one that is not kept is success.
  std::expected<void, FileError> remove(std::string_view template_bytes);

  /// Largest template file read back; a real one is a few kilobytes.
  static constexpr std::size_t kMaxTemplateBytes = 1024 * 1024;

 private:
  explicit PrintStore(std::optional<std::filesystem::path> folder) : folder_(std::move(folder)) {}
  std::filesystem::path file_of(std::string_view template_bytes) const;

  std::optional<std::filesystem::path> folder_;
  std::vector<TemplateBytes> memory_;  ///< without a folder
};

}  // namespace larko::fingerprint
