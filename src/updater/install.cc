#include "updater/install.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <vector>

#include "core/env.h"
#include "core/files.h"
#include "core/unique_fd.h"
#include "updater/check.h"
#include "updater/failure.h"
#include "updater/minisign.h"
#include "updater/program_kind.h"
#include "updater/public_key.h"
#include "updater/version.h"

namespace larko::updater {
namespace {

constexpr std::size_t kCopyBlock = 1 << 20;

std::string failed(std::string_view what, const std::filesystem::path& path, int code) {
  return std::string(what) + " " + path.string() + ": " + system_error_text(code);
}

// The temporary copy beside the image; unlinked unless it was renamed into
// place, so a failed attempt leaves nothing behind.
class TempCopy {
 public:
  TempCopy(int dir, std::string name, UniqueFd fd)
      : dir_(dir), name_(std::move(name)), fd_(std::move(fd)) {}
  TempCopy(const TempCopy&) = delete;
  TempCopy& operator=(const TempCopy&) = delete;
  ~TempCopy() {
    if (!name_.empty()) ::unlinkat(dir_, name_.c_str(), 0);
  }
  int fd() const { return fd_.get(); }
  void close() { fd_.reset(); }
  void keep() { name_.clear(); }

 private:
  int dir_;
  std::string name_;
  UniqueFd fd_;
};

// Copies `source` to `to`, hashing exactly the bytes written.
std::expected<Blake2b512, std::string> copy_hashing(const std::filesystem::path& source, int to,
                                                    const std::filesystem::path& to_path) {
  UniqueFd from(::open(source.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!from) return std::unexpected(failed("cannot read", source, errno));
  Blake2bHasher hasher;
  std::vector<char> block(kCopyBlock);
  for (;;) {
    const ssize_t got = ::read(from.get(), block.data(), block.size());
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(failed("cannot read", source, errno));
    }
    if (got == 0) break;
    const std::string_view bytes(block.data(), static_cast<std::size_t>(got));
    if (auto written = write_all(to, bytes); !written)
      return std::unexpected(failed("cannot write", to_path, written.error().code));
    hasher.update(bytes);
  }
  return hasher.finish();
}

// The new image gets the old one's owner and mode. A user who is not root
// can give a file only to themselves; when the image is theirs already, a
// group they cannot keep is no reason to refuse the update.
std::expected<void, std::string> take_mode_and_owner(int fd, const struct stat& image,
                                                     const std::filesystem::path& path) {
  if (::fchown(fd, image.st_uid, image.st_gid) != 0 &&
      (::geteuid() == 0 || image.st_uid != ::geteuid()))
    return std::unexpected(failed("cannot give the owner of the image to", path, errno));
  // After the owner: a change of owner clears the set-id bits.
  if (::fchmod(fd, image.st_mode & 07777) != 0)
    return std::unexpected(failed("cannot give the mode of the image to", path, errno));
  return {};
}

std::expected<void, std::string> install_steps(const InstallInputs& inputs,
                                               const PendingUpdate& pending, HttpClient& http) {
  if (auto own = check_own_download(inputs.updates, pending); !own) return own;
  if (!is_newer(pending.version, inputs.running_version))
    return std::unexpected(pending.version + " is not newer than " + inputs.running_version);
  if (inputs.public_key.empty()) return std::unexpected(std::string(kNoPublicKey));

  // The settings' own store, not one found through the till service.
  const auto address = update_address(inputs.settings, inputs.platform, inputs.running_version);
  if (!address) return std::unexpected(address.error());
  auto offered = fetch_offered_release(http, *address, inputs.manifest_limits, inputs.platform,
                                       inputs.running_version);
  if (!offered) return std::unexpected(offered.error());
  if (!*offered) return std::unexpected(std::string("the release is no longer offered"));

  // Anything but an application image belongs to the system's package
  // manager, which must not find its files overwritten.
  if (!inputs.appimage || inputs.appimage->empty())
    return std::unexpected(std::string(kNotAnImage));
  return swap_image(*inputs.appimage, pending.file, pending.signature, inputs.public_key,
                    pending.version, inputs.reference_program);
}

// A failed download is fetched afresh at the next check rather than retried
// every minute. Never through a link in place of the directory, and the
// `file` only when it is the shell's own download.
void discard_download(const std::filesystem::path& updates, const PendingUpdate& pending) {
  if (!not_symlink(updates) || !not_symlink(updates.parent_path())) return;
  if (check_own_download(updates, pending)) ::unlink(pending.file.c_str());
  remove_pending(updates);
}

}  // namespace

std::expected<void, std::string> check_own_download(const std::filesystem::path& updates,
                                                    const PendingUpdate& pending) {
  const bool own = is_release_version(pending.version) &&
                   pending.file == release_path(updates, pending.version).string() &&
                   not_symlink(updates) && not_symlink(updates.parent_path()) &&
                   not_symlink(pending.file);
  if (!own)
    return std::unexpected("pending update file is not the one downloaded (" + pending.file + ")");
  return {};
}

std::string swap_temp_name(std::string_view image_name) {
  return "." + std::string(image_name) + ".update";
}

std::expected<void, std::string> swap_image(const std::filesystem::path& image,
                                            const std::filesystem::path& source,
                                            std::string_view signature, std::string_view public_key,
                                            std::string_view version,
                                            const std::filesystem::path& reference) {
  // The file itself is replaced, not a link that points at it.
  std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(image.c_str(), nullptr),
                                                       &std::free);
  if (!resolved) return std::unexpected(failed("cannot find the application image", image, errno));
  const std::filesystem::path real(resolved.get());
  struct stat old_image;
  if (::stat(real.c_str(), &old_image) != 0)
    return std::unexpected(failed("cannot find the application image", real, errno));

  const std::filesystem::path dir_path = real.parent_path();
  UniqueFd dir(::open(dir_path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return std::unexpected(failed("cannot open", dir_path, errno));
  const std::string image_name = real.filename().string();
  const std::string temp_name = swap_temp_name(image_name);
  const std::filesystem::path temp_path = dir_path / temp_name;

  // One fixed name: a copy left by a killed attempt is removed here, so
  // interrupted attempts never pile up.
  if (::unlinkat(dir.get(), temp_name.c_str(), 0) != 0 && errno != ENOENT)
    return std::unexpected(failed("cannot remove", temp_path, errno));
  UniqueFd fd(::openat(dir.get(), temp_name.c_str(),
                       O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) return std::unexpected(failed("cannot create", temp_path, errno));
  TempCopy temp(dir.get(), temp_name, std::move(fd));

  auto digest = copy_hashing(source, temp.fd(), temp_path);
  if (!digest) return std::unexpected(digest.error());
  // Only the bytes just written are checked, so only verified bytes go in.
  if (auto verified = verify_release(ReleaseFile{temp_path, *digest}, signature, public_key,
                                     version, release_file_name(version));
      !verified)
    return std::unexpected(verified.error());
  // Signed, and still maybe another processor's program: never swapped in.
  if (auto kind = check_same_kind(temp.fd(), reference); !kind) return kind;
  if (auto kept = take_mode_and_owner(temp.fd(), old_image, temp_path); !kept) return kept;
  if (::fsync(temp.fd()) != 0) return std::unexpected(failed("cannot write", temp_path, errno));
  temp.close();

  if (::renameat(dir.get(), temp_name.c_str(), dir.get(), image_name.c_str()) != 0)
    return std::unexpected(failed("cannot replace", real, errno));
  temp.keep();
  // The new image is in place either way; the flush only makes the rename
  // survive a power cut sooner, so its failure is not the installation's.
  (void)::fsync(dir.get());
  return {};
}

std::expected<void, std::string> install_pending(const InstallInputs& inputs,
                                                 const PendingUpdate& pending, HttpClient& http) {
  log_update(inputs.log, "installing " + pending.version + " with the built-in installer");
  if (auto installed = install_steps(inputs, pending, http); !installed) {
    log_update(inputs.log, "install failed: " + installed.error());
    write_last_failure(inputs.updates, pending.version, installed.error());
    discard_download(inputs.updates, pending);
    return installed;
  }
  log_update(inputs.log, pending.version + " installed: restarting the till app");
  if (inputs.stop_agent) inputs.stop_agent();
  if (inputs.relaunch) inputs.relaunch();
  return {};
}

InstallPending built_in_installer(UpdateSettings settings, std::function<void()> stop_agent,
                                  std::function<void()> relaunch) {
  return [settings = std::move(settings), stop_agent = std::move(stop_agent),
          relaunch = std::move(relaunch)](const PendingUpdate& pending,
                                          const std::filesystem::path& log, HttpClient& http) {
    InstallInputs inputs;
    inputs.settings = settings;
    inputs.running_version = running_version();
    inputs.updates = updates_dir();  // computed afresh at each use
    inputs.log = log;
    inputs.public_key = built_in_update_key();
    inputs.appimage = ProcessEnvironment().get("APPIMAGE");
    inputs.stop_agent = stop_agent;
    inputs.relaunch = relaunch;
    (void)install_pending(inputs, pending, http);  // logged and recorded inside
  };
}

}  // namespace larko::updater
