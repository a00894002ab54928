#include "updater/check.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "core/crypto.h"
#include "core/files.h"
#include "core/log_line.h"
#include "core/unique_fd.h"
#include "core/url.h"
#include "updater/minisign.h"
#include "updater/program_kind.h"
#include "updater/records.h"
#include "updater/version.h"

namespace larko::updater {
namespace {

using namespace std::chrono_literals;

constexpr char kPartialPrefix[] = ".download-";

// The release being downloaded: a temporary file in the updates directory,
// deleted unless it was moved into place.
class PartialRelease {
 public:
  static std::expected<PartialRelease, std::string> create(const std::filesystem::path& updates) {
    for (int attempt = 0; attempt < 16; ++attempt) {
      std::filesystem::path path = updates / (kPartialPrefix + random_hex(8));
      UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
      if (fd) return PartialRelease(std::move(path), std::move(fd));
      if (errno != EEXIST) return std::unexpected(system_error_text(errno));
    }
    return std::unexpected(system_error_text(EEXIST));
  }
  PartialRelease(PartialRelease&& other) noexcept
      : path_(std::move(other.path_)), fd_(std::move(other.fd_)), hasher_(other.hasher_) {
    other.path_.clear();
  }
  ~PartialRelease() {
    if (!path_.empty()) ::unlink(path_.c_str());
  }

  bool append(std::string_view bytes) {
    hasher_.update(bytes);
    if (auto written = write_all(fd_.get(), bytes); !written) {
      error_ = written.error().text;
      return false;
    }
    return true;
  }
  const std::string& write_error() const { return error_; }
  const std::filesystem::path& path() const { return path_; }
  int fd() const { return fd_.get(); }
  Blake2b512 digest() { return hasher_.finish(); }

  /// Flushes the file to disk and moves it to `target`, replacing what is
  /// there (a symbolic link is replaced, not followed).
  std::expected<void, std::string> commit(const std::filesystem::path& target) {
    if (::fsync(fd_.get()) != 0) return std::unexpected(system_error_text(errno));
    fd_.reset();
    if (::rename(path_.c_str(), target.c_str()) != 0)
      return std::unexpected(system_error_text(errno));
    path_.clear();
    return {};
  }

 private:
  PartialRelease(std::filesystem::path path, UniqueFd fd)
      : path_(std::move(path)), fd_(std::move(fd)) {}
  std::filesystem::path path_;
  UniqueFd fd_;
  Blake2bHasher hasher_;
  std::string error_;
};

// Old downloads must not pile up: release files not newer than the running
// version, and partial downloads left by an interrupted check, go.
void remove_old_files(const std::filesystem::path& updates, std::string_view running) {
  std::error_code error;
  // Never through a link in place of the directory.
  if (!std::filesystem::is_directory(std::filesystem::symlink_status(updates, error))) return;
  for (const auto& entry : std::filesystem::directory_iterator(updates, error)) {
    const std::string name = entry.path().filename().string();
    auto version = release_version_of(name);
    if ((version && !is_newer(*version, running)) || name.starts_with(kPartialPrefix))
      ::unlink(entry.path().c_str());
  }
}

}  // namespace

std::expected<std::string, std::string> update_address(const UpdateSettings& settings,
                                                       const Platform& platform,
                                                       std::string_view running_version) {
  if (!settings.base) return std::unexpected(std::string("no cloud url"));
  std::string address =
      expand_endpoint(build_endpoint(*settings.base, settings.store), platform, running_version);
  if (!parse_url(address)) return std::unexpected("endpoint: " + parse_url_error(address));
  return address;
}

// Extension call 2: the release on offer, or nothing.
std::expected<std::optional<Release>, std::string> fetch_offered_release(
    HttpClient& http, const std::string& address, const HttpLimits& limits,
    const Platform& platform, std::string_view running_version) {
  std::string body;
  auto status = http.get(address, limits, [&body](std::string_view bytes) {
    body.append(bytes);
    return true;
  });
  if (!status) return std::unexpected(status.error());
  if (*status == 204) return std::optional<Release>();
  if (*status < 200 || *status > 299)
    return std::unexpected("the update server answered with status " + std::to_string(*status));
  return read_manifest(body, platform, running_version);
}

HttpLimits CheckInputs::default_release_limits() {
  HttpLimits limits;
  limits.total = 1h;
  limits.low_speed_bytes = 4096;
  limits.low_speed_time = 60s;
  limits.max_bytes = std::size_t{1} << 30;
  return limits;
}

std::expected<void, std::string> check_and_download(const CheckInputs& inputs, HttpClient& http) {
  const UpdateSettings& settings = inputs.settings;
  const auto address = update_address(settings, inputs.platform, inputs.running_version);
  if (!address) return std::unexpected(address.error());
  // Without a key nothing could be verified, so nothing is fetched at all.
  if (inputs.public_key.empty()) return std::unexpected(std::string(kNoPublicKey));

  remove_old_files(inputs.updates, inputs.running_version);
  auto offered = fetch_offered_release(http, *address, inputs.manifest_limits, inputs.platform,
                                       inputs.running_version);
  if (!offered) return std::unexpected(offered.error());
  if (!*offered) return {};
  const Release& release = **offered;
  // The version becomes a file name: checked before anything is fetched.
  if (!is_release_version(release.version))
    return std::unexpected(
        std::string("the release's version is not 1 to 40 letters, digits, \"+\", \"-\" or \".\""));

  const std::filesystem::path target = release_path(inputs.updates, release.version);
  if (auto pending = read_pending(inputs.updates); pending && pending->version == release.version) {
    std::error_code error;
    if (std::filesystem::exists(pending->file, error)) return {};
  }
  log_update(inputs.log, "downloading " + release.version);

  // The directory holds the partial download, so it is made before it.
  if (auto made = prepare_updates_dir(inputs.updates); !made)
    return std::unexpected(made.error().text);
  auto partial = PartialRelease::create(inputs.updates);
  if (!partial) return std::unexpected(partial.error());
  auto status = http.get(release.url, inputs.release_limits,
                         [&partial](std::string_view bytes) { return partial->append(bytes); });
  if (!status) {
    if (!partial->write_error().empty()) return std::unexpected(partial->write_error());
    return std::unexpected(status.error());
  }
  if (*status < 200 || *status > 299)
    return std::unexpected("Download request failed with status: " + std::to_string(*status));

  ReleaseFile file{partial->path(), partial->digest()};
  if (auto verified = verify_release(file, release.signature, inputs.public_key, release.version,
                                     release_file_name(release.version));
      !verified)
    return std::unexpected(verified.error());
  // A signed file can still be of another kind than this till runs.
  if (auto kind = check_same_kind(partial->fd(), inputs.reference_program); !kind)
    return std::unexpected(kind.error());
  if (!is_newer(release.version, inputs.running_version))
    return std::unexpected(release.version + " is not newer than " + inputs.running_version);

  if (auto moved = partial->commit(target); !moved) return std::unexpected(moved.error());
  PendingUpdate pending{release.version, target.string(), release.signature, unix_seconds()};
  if (auto written = write_pending(inputs.updates, pending); !written)
    return std::unexpected(written.error().text);
  log_update(inputs.log,
             release.version + " downloaded and verified; installs when the till is quiet");
  return {};
}

}  // namespace larko::updater
