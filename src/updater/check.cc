#include "updater/check.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <vector>

#include "core/files.h"
#include "core/json.h"
#include "core/log_line.h"
#include "core/text.h"
#include "core/unique_fd.h"
#include "core/url.h"
#include "updater/minisign.h"
#include "updater/program_kind.h"
#include "updater/records.h"
#include "updater/trial.h"
#include "updater/version.h"

namespace larko::updater {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kPartialPrefix = ".download-";
constexpr std::string_view kPartialRecordSuffix = ".json";
constexpr std::size_t kMaxPartialRecordBytes = 16 * 1024;
constexpr std::size_t kHashBlock = 1 << 20;
constexpr std::uint64_t kMiB = 1 << 20;
constexpr std::uint64_t kFlushEvery = 8 * kMiB;

std::filesystem::path partial_path(const std::filesystem::path& updates, std::string_view version) {
  return updates / (std::string(kPartialPrefix) + std::string(version));
}

std::filesystem::path partial_record_path(const std::filesystem::path& partial) {
  return partial.string() + std::string(kPartialRecordSuffix);
}

// The version a partial download (or its record) is of.
std::optional<std::string> partial_version(std::string_view name) {
  if (!name.starts_with(kPartialPrefix)) return std::nullopt;
  name.remove_prefix(kPartialPrefix.size());
  if (name.ends_with(kPartialRecordSuffix)) name.remove_suffix(kPartialRecordSuffix.size());
  return std::string(name);
}

bool is_real_dir(const std::filesystem::path& dir) {
  std::error_code error;
  // Never through a link in place of the directory.
  return std::filesystem::is_directory(std::filesystem::symlink_status(dir, error));
}

// Old downloads must not pile up: release files not newer than the running
// version or that no record names (their record could not be written, as
// on a full disk), and partial downloads not newer than the running version.
void remove_old_files(const std::filesystem::path& updates, std::string_view running,
                      const std::optional<PendingUpdate>& pending) {
  if (!is_real_dir(updates)) return;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(updates, error)) {
    const std::string name = entry.path().filename().string();
    bool old = false;
    if (auto version = release_version_of(name))
      old = !loosely_newer(*version, running) || !pending || pending->file != entry.path().string();
    else if (auto version = partial_version(name))
      old = !loosely_newer(*version, running);
    if (old) ::unlink(entry.path().c_str());
  }
}

// Partial downloads of any other version than `keep` are of no more use.
void remove_other_partials(const std::filesystem::path& updates,
                           const std::optional<std::string>& keep) {
  if (!is_real_dir(updates)) return;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(updates, error)) {
    auto version = partial_version(entry.path().filename().string());
    if (version && version != keep) ::unlink(entry.path().c_str());
  }
}

// Whether `address` itself leads to this machine or its link, which only
// then may the release's address do too (tests serve releases locally).
bool address_is_local(std::string_view address) {
  auto url = parse_url(address);
  if (!url) return false;
  const std::string host = ascii_lower(url->host);
  return host == "localhost" || host.ends_with(".localhost") || is_local_address(host);
}

// Bytes free for this user on the file system of `dir`.
std::optional<std::uint64_t> free_bytes(const std::filesystem::path& dir) {
  struct statvfs fs;
  if (::statvfs(dir.c_str(), &fs) != 0) return std::nullopt;
  return static_cast<std::uint64_t>(fs.f_bavail) * fs.f_frsize;
}

std::string mebibytes(std::uint64_t bytes) { return std::to_string((bytes + kMiB - 1) / kMiB); }

// The validator a resumed request sends in If-Range: a strong entity tag,
// or else the time the file last changed.
std::string validator_of(const HttpHead& head) {
  if (!head.etag.empty() && !head.etag.starts_with("W/")) return head.etag;
  return head.last_modified;
}

// A release being downloaded: ".download-{version}" and beside it a small
// record of the address it comes from and the server's validator, so that
// a later check can resume it. Deleted when it goes away, unless kept for
// that; a completed one is moved into place by commit.
class PartialDownload {
 public:
  PartialDownload(std::filesystem::path path, UniqueFd fd)
      : path_(std::move(path)), record_(partial_record_path(path_)), fd_(std::move(fd)) {}
  PartialDownload(const PartialDownload&) = delete;
  PartialDownload& operator=(const PartialDownload&) = delete;
  ~PartialDownload() {
    if (keep_) return;
    if (!path_.empty()) ::unlink(path_.c_str());
    ::unlink(record_.c_str());
  }

  static std::expected<std::unique_ptr<PartialDownload>, std::string> open(
      const std::filesystem::path& updates, std::string_view version) {
    std::filesystem::path path = partial_path(updates, version);
    // Appending: a resumed download goes on where the file ends.
    UniqueFd fd(::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (!fd) return std::unexpected(system_error_text(errno));
    struct stat st;
    if (::fstat(fd.get(), &st) != 0) return std::unexpected(system_error_text(errno));
    if (!S_ISREG(st.st_mode)) return std::unexpected(system_error_text(EINVAL));
    auto download = std::make_unique<PartialDownload>(std::move(path), std::move(fd));
    download->size_ = static_cast<std::uint64_t>(st.st_size);
    return download;
  }

  /// Takes up what an earlier transfer of `url` left, when its record says
  /// it came from there with a validator; else starts from nothing.
  std::expected<void, std::string> resume_from(std::string_view url) {
    auto text = read_record_file(record_, kMaxPartialRecordBytes);
    auto json = text ? parse_json(*text) : std::unexpected(std::string());
    const auto from = json ? string_member(*json, "url") : std::nullopt;
    const auto validator = json ? string_member(*json, "validator") : std::nullopt;
    if (size_ == 0 || from != url || !validator || validator->empty()) return restart();
    validator_ = *validator;
    std::vector<char> block(kHashBlock);
    for (std::uint64_t at = 0; at < size_;) {
      const ssize_t n = ::pread(fd_.get(), block.data(), block.size(), static_cast<off_t>(at));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return std::unexpected(system_error_text(errno));
      if (n == 0) return restart();  // shorter than it was a moment ago
      hasher_->update(std::string_view(block.data(), static_cast<std::size_t>(n)));
      at += static_cast<std::uint64_t>(n);
    }
    return {};
  }

  /// Drops what is there: the whole file comes again.
  std::expected<void, std::string> restart() {
    if (::ftruncate(fd_.get(), 0) != 0) return std::unexpected(system_error_text(errno));
    size_ = 0;
    flushed_ = 0;
    hasher_ = std::make_unique<BackgroundHasher>();
    validator_.clear();
    ::unlink(record_.c_str());
    return {};
  }

  /// Records where the bytes come from, so that a later check may resume.
  void note_source(std::string_view url, std::string validator) {
    validator_ = std::move(validator);
    if (validator_.empty()) {
      ::unlink(record_.c_str());
      return;
    }
    (void)write_file_atomic(record_, to_compact_json(Json{{"url", url}, {"validator", validator_}}));
  }

  bool append(std::string_view bytes) {
    if (auto written = write_all(fd_.get(), bytes); !written) {
      write_error_ = written.error().text;
      return false;
    }
    hasher_->update(bytes);
    size_ += bytes.size();
    // Starts writing what came to disk while the rest arrives, so that the
    // flush before the release takes its name has little left to do.
    if (size_ - flushed_ >= kFlushEvery) {
      ::sync_file_range(fd_.get(), static_cast<off_t>(flushed_),
                        static_cast<off_t>(size_ - flushed_), SYNC_FILE_RANGE_WRITE);
      flushed_ = size_;
    }
    return true;
  }

  std::uint64_t size() const { return size_; }
  const std::string& validator() const { return validator_; }
  const std::string& write_error() const { return write_error_; }
  const std::filesystem::path& path() const { return path_; }
  int fd() const { return fd_.get(); }
  Blake2b512 digest() { return hasher_->finish(); }
  /// A transfer cut off: what arrived stays for the next try, when it can
  /// be resumed at all.
  void keep_when_resumable() { keep_ = size_ > 0 && !validator_.empty(); }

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
  std::filesystem::path path_, record_;
  UniqueFd fd_;
  std::uint64_t size_ = 0;
  std::uint64_t flushed_ = 0;  ///< bytes handed to the disk's writeback
  // Hashed on a thread of its own while the next bytes arrive.
  std::unique_ptr<BackgroundHasher> hasher_ = std::make_unique<BackgroundHasher>();
  std::string validator_;
  std::string write_error_;
  bool keep_ = false;
};

// Fetches the whole release into `partial`, resuming where it ends, and
// again after a transfer that was cut off having made progress.
std::expected<void, std::string> fetch_release(const UpdateContext& context, const Release& release,
                                               bool refuse_local, PartialDownload& partial) {
  const UpdateLimits& limits = context.limits;
  if (auto resumed = partial.resume_from(release.url); !resumed) return resumed;
  for (int attempt = 1;; ++attempt) {
    const std::uint64_t before = partial.size();
    std::optional<std::string> refused;
    HttpRequest request;
    request.url = release.url;
    request.limits = limits.release;
    request.refuse_local_addresses = refuse_local;
    // Only a piece of the file the server still names the same is asked
    // for; without a validator the whole file comes again.
    if (before > 0) {
      request.range_from = before;
      request.if_range = partial.validator();
    }
    request.on_head = [&](const HttpHead& head) -> std::optional<std::string> {
      if (head.status == 206) {
        if (head.range_start != partial.size())
          refused = "the update server sent another part of the release than the one asked for";
      } else if (auto restarted = partial.restart(); !restarted) {
        refused = restarted.error();  // the whole file comes: what was kept goes
      }
      if (!refused && head.content_length) {
        // Room for the rest of the release, and some to spare for the system.
        const std::uint64_t needed = *head.content_length + limits.space_margin;
        if (auto free = free_bytes(context.updates); free && *free < needed)
          refused = "not enough space for the release: it needs " + mebibytes(needed) +
                    " MiB and " + mebibytes(*free) + " MiB are free";
      }
      if (!refused) partial.note_source(release.url, validator_of(head));
      return refused;
    };
    auto status = context.http.fetch(
        request, [&partial](std::string_view bytes) { return partial.append(bytes); });
    if (status && *status >= 200 && *status <= 299) return {};
    if (status && *status == 416 && before > 0 && attempt < limits.resume_attempts) {
      // The piece asked for is not there: the file changed. From the start.
      if (auto restarted = partial.restart(); !restarted) return restarted;
      continue;
    }
    if (status)
      return std::unexpected("Download request failed with status: " + std::to_string(*status));
    if (!partial.write_error().empty()) return std::unexpected(partial.write_error());
    if (refused) return std::unexpected(*refused);
    if (!status.error().cut_off) return std::unexpected(status.error().text);
    // The connection broke: what came stays, for this check to go on with
    // when this transfer got anywhere, or for the next check.
    if (partial.size() > before && !partial.validator().empty() && attempt < limits.resume_attempts)
      continue;
    partial.keep_when_resumable();
    return std::unexpected(status.error().text);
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

// Asks the update server for the release on offer, if any.
std::expected<std::optional<Release>, FeedError> fetch_offered_release(
    HttpClient& http, const std::string& address, const HttpLimits& limits,
    const Platform& platform, std::string_view running_version) {
  std::string body;
  auto status = http.get(address, limits, [&body](std::string_view bytes) {
    body.append(bytes);
    return true;
  });
  if (!status) return std::unexpected(FeedError{status.error(), false});
  if (*status == 204) return std::optional<Release>();
  if (*status < 200 || *status > 299)
    return std::unexpected(
        FeedError{"the update server answered with status " + std::to_string(*status), false});
  auto release = read_manifest(body, platform, running_version);
  if (!release) return std::unexpected(FeedError{release.error(), true});
  return std::move(*release);
}

std::expected<CheckOutcome, std::string> check_and_download(
    const UpdateContext& context, const UpdateSettings& settings,
    const PackageRelease& on_package_release) {
  const auto address = update_address(settings, context.platform, context.running_version);
  if (!address) return std::unexpected(address.error());
  // Without a key nothing could be verified, so nothing is fetched at all.
  if (context.public_key.empty()) return std::unexpected(std::string(kNoPublicKey));

  const std::optional<PendingUpdate> pending = read_pending(context.updates);
  remove_old_files(context.updates, context.running_version, pending);
  auto offered = fetch_offered_release(context.http, *address, context.limits.manifest,
                                       context.platform, context.running_version);
  if (!offered) return std::unexpected(offered.error().text);
  if (!*offered) {
    remove_other_partials(context.updates, std::nullopt);
    return CheckOutcome::kNothingNewer;
  }
  const Release& release = **offered;
  // The version becomes a file name: checked before anything is fetched.
  if (!is_release_version(release.version))
    return std::unexpected(
        std::string("the release's version is not 1 to 40 letters, digits, \"+\", \"-\" or \".\""));
  // A release that did not start here is not installed again; a newer one is.
  if (auto rolled_back = rolled_back_version(context.updates)) {
    if (*rolled_back == release.version) return CheckOutcome::kRolledBackRelease;
    if (loosely_newer(release.version, *rolled_back)) forget_rolled_back(context.updates);
  }
  if (!context.downloads()) {
    if (on_package_release) on_package_release(release.version);
    return CheckOutcome::kPackageManager;
  }
  if (pending && pending->version == release.version) {
    std::error_code error;
    if (std::filesystem::exists(pending->file, error)) return CheckOutcome::kAlreadyPending;
  }
  // The feed may not point the till anywhere it likes before any signature
  // is checked: not off https, not at this machine or its link.
  if (address->starts_with("https://") && !release.url.starts_with("https://"))
    return std::unexpected("the release's address is not https: " + printable(release.url, 200));
  const bool refuse_local = !address_is_local(*address);
  remove_other_partials(context.updates, release.version);
  log_update(context.log, "downloading " + release.version);

  // The directory holds the partial download, so it is made before it.
  if (auto made = prepare_updates_dir(context.updates); !made)
    return std::unexpected(made.error().text);
  auto partial = PartialDownload::open(context.updates, release.version);
  if (!partial) return std::unexpected(partial.error());
  if (auto fetched = fetch_release(context, release, refuse_local, **partial); !fetched)
    return std::unexpected(fetched.error());

  ReleaseFile file{(*partial)->path(), (*partial)->digest()};
  if (auto verified = verify_release(file, release.signature, context.public_key, release.version,
                                     release_file_name(release.version));
      !verified)
    return std::unexpected(verified.error());
  // A signed file can still be of another kind than this till runs.
  if (auto kind = check_same_kind((*partial)->fd(), context.executable); !kind)
    return std::unexpected(kind.error());
  if (!loosely_newer(release.version, context.running_version))
    return std::unexpected(release.version + " is not newer than " + context.running_version);

  const std::filesystem::path target = release_path(context.updates, release.version);
  if (auto moved = (*partial)->commit(target); !moved) return std::unexpected(moved.error());
  PendingUpdate record{release.version, target.string(), release.signature, unix_seconds()};
  if (auto written = write_pending(context.updates, record); !written)
    return std::unexpected(written.error().text);
  log_update(context.log,
             release.version + " downloaded and verified; installs when the till is quiet");
  return CheckOutcome::kDownloaded;
}

}  // namespace larko::updater
