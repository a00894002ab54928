#pragma once

#include <filesystem>
#include <string_view>

namespace larko::testing {

/// A fresh directory under the system's temporary directory, removed with
/// everything in it when the object goes away.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(std::string_view name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

/// Writes `content` to `path`, creating parent directories.
void write_text(const std::filesystem::path& path, std::string_view content);
/// Reads a whole file; empty when it cannot be read.
std::string read_text(const std::filesystem::path& path);

}  // namespace larko::testing

namespace larko::testing {

/// Makes a directory unwritable for this process while it lives: by its mode
/// for an ordinary user, by the immutable flag for root (whom modes do not
/// stop). `ok()` is false when neither works here.
class ReadOnlyDir {
 public:
  explicit ReadOnlyDir(std::filesystem::path dir);
  ~ReadOnlyDir();
  ReadOnlyDir(const ReadOnlyDir&) = delete;
  ReadOnlyDir& operator=(const ReadOnlyDir&) = delete;
  bool ok() const { return ok_; }

 private:
  std::filesystem::path dir_;
  bool immutable_ = false;
  bool ok_ = false;
};

}  // namespace larko::testing
