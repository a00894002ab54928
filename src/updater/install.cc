#include "updater/install.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <vector>

#include "core/files.h"
#include "core/unique_fd.h"
#include "updater/check.h"
#include "updater/failure.h"
#include "updater/minisign.h"
#include "updater/program_kind.h"
#include "updater/trial.h"
#include "updater/version.h"

namespace larko::updater {
namespace {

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
  auto copied =
      copy_stream(from.get(), to, [&hasher](std::string_view bytes) { hasher.update(bytes); });
  if (!copied && copied.error().reading)
    return std::unexpected(failed("cannot read", source, copied.error().code));
  if (!copied) return std::unexpected(failed("cannot write", to_path, copied.error().code));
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

// Copies the file at `from` to the new file `name` in `dir` and flushes it.
std::expected<void, std::string> copy_to_new(const std::filesystem::path& from, int dir,
                                             const std::string& name,
                                             const std::filesystem::path& to_path, mode_t mode) {
  UniqueFd in(::open(from.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!in) return std::unexpected(failed("cannot read", from, errno));
  UniqueFd out(::openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                        mode & 0777));
  if (!out) return std::unexpected(failed("cannot create", to_path, errno));
  if (auto copied = copy_stream(in.get(), out.get()); !copied)
    return std::unexpected(failed(copied.error().reading ? "cannot read" : "cannot write",
                                  copied.error().reading ? from : to_path, copied.error().code));
  if (::fsync(out.get()) != 0) return std::unexpected(failed("cannot write", to_path, errno));
  return {};
}

// Keeps the image that runs now as "{image}.previous": a hard link where the
// file system has them, else a copy; flushed either way, so a power cut
// right after the swap still finds it.
std::expected<void, std::string> keep_previous(int dir, const std::filesystem::path& dir_path,
                                               const std::string& image_name,
                                               const struct stat& image) {
  const std::string name = previous_image(image_name).string();
  const std::filesystem::path path = dir_path / name;
  if (::unlinkat(dir, name.c_str(), 0) != 0 && errno != ENOENT)
    return std::unexpected(failed("cannot remove", path, errno));
  if (::linkat(dir, image_name.c_str(), dir, name.c_str(), 0) != 0) {
    if (errno != EPERM && errno != EMLINK && errno != ENOTSUP && errno != EXDEV)
      return std::unexpected(failed("cannot keep the image as", path, errno));
    if (auto copied = copy_to_new(dir_path / image_name, dir, name, path, image.st_mode); !copied)
      return copied;
  }
  UniqueFd kept(::openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!kept || ::fsync(kept.get()) != 0 || ::fsync(dir) != 0)
    return std::unexpected(failed("cannot write", path, errno));
  return {};
}

std::expected<void, InstallFailure> install_steps(const UpdateContext& context,
                                                  const UpdateSettings& settings,
                                                  const PendingUpdate& pending,
                                                  std::optional<std::filesystem::path>& trial) {
  using Failure = InstallFailure;
  if (auto own = check_own_download(context.updates, pending); !own)
    return std::unexpected(Failure::never_installs(own.error()));
  if (!loosely_newer(pending.version, context.running_version))
    return std::unexpected(
        Failure::never_installs(pending.version + " is not newer than " + context.running_version));
  if (context.public_key.empty()) return std::unexpected(Failure::never_installs(kNoPublicKey));

  // The settings' own store, not one found through the till service.
  const auto address = update_address(settings, context.platform, context.running_version);
  if (!address) return std::unexpected(Failure::passing(address.error()));
  auto offered = fetch_offered_release(context.http, *address, context.limits.manifest,
                                       context.platform, context.running_version);
  if (!offered) {
    // The server's own words never become the reason the till screen shows.
    if (offered.error().unreadable)
      return std::unexpected(Failure::unreadable_answer(offered.error().text));
    return std::unexpected(Failure::passing(offered.error().text));
  }
  if (!*offered) return std::unexpected(Failure::never_installs("the release is no longer offered"));

  // Anything but an application image belongs to the system's package
  // manager, which must not find its files overwritten.
  if (!context.appimage || context.appimage->empty())
    return std::unexpected(Failure::never_installs(kNotAnImage));
  SwapRequest swap;
  swap.image = *context.appimage;
  swap.source = pending.file;
  swap.signature = pending.signature;
  swap.public_key = context.public_key;
  swap.version = pending.version;
  swap.reference = context.executable;
  swap.before_swap = [&](const std::filesystem::path& image) -> std::expected<void, std::string> {
    if (auto begun = begin_trial(
            context.updates, Trial{pending.version, context.running_version, image.string(), {}});
        !begun)
      return std::unexpected(begun.error().text);
    trial = image;
    return {};
  };
  return swap_image(swap);
}

// A download that can never install is thrown away. Never through a link in
// place of the directory, and the `file` only when it is the shell's own
// download.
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

std::expected<void, InstallFailure> swap_image(const SwapRequest& request) {
  using Failure = InstallFailure;
  auto passing = [](std::string text) { return std::unexpected(Failure::passing(std::move(text))); };
  // The file itself is replaced, not a link that points at it.
  std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(request.image.c_str(), nullptr),
                                                       &std::free);
  if (!resolved)
    return passing(failed("cannot find the application image", request.image, errno));
  const std::filesystem::path real(resolved.get());
  struct stat old_image;
  if (::stat(real.c_str(), &old_image) != 0)
    return passing(failed("cannot find the application image", real, errno));

  const std::filesystem::path dir_path = real.parent_path();
  UniqueFd dir(::open(dir_path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return passing(failed("cannot open", dir_path, errno));
  const std::string image_name = real.filename().string();
  const std::string temp_name = swap_temp_name(image_name);
  const std::filesystem::path temp_path = dir_path / temp_name;

  // One fixed name: a copy left by a killed attempt is removed here, so
  // interrupted attempts never pile up.
  if (::unlinkat(dir.get(), temp_name.c_str(), 0) != 0 && errno != ENOENT)
    return passing(failed("cannot remove", temp_path, errno));
  UniqueFd fd(::openat(dir.get(), temp_name.c_str(),
                       O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) return passing(failed("cannot create", temp_path, errno));
  TempCopy temp(dir.get(), temp_name, std::move(fd));

  auto digest = copy_hashing(request.source, temp.fd(), temp_path);
  if (!digest) return passing(digest.error());
  // Only the bytes just written are checked, so only verified bytes go in.
  if (auto verified =
          verify_release(ReleaseFile{temp_path, *digest}, request.signature, request.public_key,
                         request.version, release_file_name(request.version));
      !verified)
    return std::unexpected(Failure::never_installs(verified.error()));
  // Signed, and still maybe another processor's program: never swapped in.
  if (auto kind = check_same_kind(temp.fd(), request.reference); !kind)
    return std::unexpected(Failure::never_installs(kind.error()));
  if (auto kept = take_mode_and_owner(temp.fd(), old_image, temp_path); !kept)
    return passing(kept.error());
  if (::fsync(temp.fd()) != 0) return passing(failed("cannot write", temp_path, errno));
  temp.close();

  if (auto kept = keep_previous(dir.get(), dir_path, image_name, old_image); !kept)
    return passing(kept.error());
  if (request.before_swap) {
    if (auto ready = request.before_swap(real); !ready) return passing(ready.error());
  }
  if (::renameat(dir.get(), temp_name.c_str(), dir.get(), image_name.c_str()) != 0)
    return passing(failed("cannot replace", real, errno));
  temp.keep();
  // The new image is in place either way; the flush only makes the rename
  // survive a power cut sooner, so its failure is not the installation's.
  (void)::fsync(dir.get());
  return {};
}

std::expected<void, InstallFailure> install_pending(const UpdateContext& context,
                                                    const UpdateSettings& settings,
                                                    const PendingUpdate& pending,
                                                    const AfterInstall& after) {
  log_update(context.log, "installing " + pending.version + " with the built-in installer");
  // The real path of the image, once its trial is recorded.
  std::optional<std::filesystem::path> trial;
  if (auto installed = install_steps(context, settings, pending, trial); !installed) {
    const InstallFailure& failure = installed.error();
    if (trial) drop_trial(context.updates);
    log_update(context.log, "install failed: " + failure.text);
    record_failure(context.updates, pending.version, failure.reason);
    if (failure.discard) discard_download(context.updates, pending);
    return installed;
  }
  log_update(context.log, pending.version + " installed: restarting the till app");
  if (after.stop_agent) after.stop_agent();
  if (after.relaunch)
    after.relaunch(TrialWatch{context.updates / kConfirmedFile, previous_image(*trial)});
  return {};
}

InstallPending built_in_installer(UpdateSettings settings, AfterInstall after) {
  return [settings = std::move(settings), after = std::move(after)](const UpdateContext& context,
                                                                    const PendingUpdate& pending) {
    // Its failures are logged inside.
    return install_pending(context, settings, pending, after).has_value();
  };
}

}  // namespace larko::updater
