#include "support/system_probe.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <memory>

#include "core/files.h"
#include "core/process.h"
#include "core/unique_fd.h"

namespace larko::support {
namespace {

using Clock = std::chrono::steady_clock;

int millis_left(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return left.count() <= 0 ? 0 : static_cast<int>(left.count());
}

// Readable once a stop has been asked for: poll() waits on it beside what
// it waits for.
class StopWake {
 public:
  explicit StopWake(const std::stop_token& stop)
      : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)), wake_(stop, [this] {
          const std::uint64_t one = 1;
          if (fd_) (void)!::write(fd_.get(), &one, sizeof one);
        }) {}
  int fd() const { return fd_.get(); }

 private:
  UniqueFd fd_;
  std::stop_callback<std::function<void()>> wake_;
};

enum class Wait { kReady, kTimedOut, kStopped };

// Waits until `fd` is readable, the deadline passes or a stop comes. A
// negative `fd` only waits (poll() skips it).
Wait wait_readable(int fd, Clock::time_point deadline, const StopWake& stop) {
  for (;;) {
    pollfd p[2] = {{fd, POLLIN, 0}, {stop.fd(), POLLIN, 0}};
    const int ready = ::poll(p, 2, millis_left(deadline));
    if (ready < 0 && errno == EINTR) continue;
    if (p[1].revents & POLLIN) return Wait::kStopped;
    return ready > 0 ? Wait::kReady : Wait::kTimedOut;
  }
}

// Reads `fd` until its end, the deadline or a stop, keeping at most
// kMaxProgramOutput bytes; true when it reached the end.
bool read_until(int fd, Clock::time_point deadline, const StopWake& stop, std::string& text) {
  char buffer[4096];
  for (;;) {
    if (wait_readable(fd, deadline, stop) != Wait::kReady) return false;
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return true;
    // What comes past the cap is read and dropped, so the program is
    // never stuck on a full pipe.
    const std::size_t room = kMaxProgramOutput - std::min(kMaxProgramOutput, text.size());
    text.append(buffer, std::min(room, static_cast<std::size_t>(n)));
  }
}

// Waits for the child until the deadline or a stop; its wait status, or
// nothing.
std::optional<int> wait_until(Child& child, Clock::time_point deadline, const StopWake& stop) {
  // Readable once the child has ended; without one (kernels before 5.3),
  // short naps.
  UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, child.pid(), 0)));
  for (;;) {
    if (auto status = child.try_wait()) return status;
    if (millis_left(deadline) == 0) return std::nullopt;
    const auto until =
        pidfd ? deadline : std::min(deadline, Clock::now() + std::chrono::milliseconds(10));
    if (wait_readable(pidfd ? pidfd.get() : -1, until, stop) == Wait::kStopped) return std::nullopt;
  }
}

struct LibraryClose {
  void operator()(void* handle) const { ::dlclose(handle); }
};
using LibraryHandle = std::unique_ptr<void, LibraryClose>;

struct LibraryNames {
  const char* soname;
  const char* major;
  const char* minor;
  const char* micro;
};

LibraryNames names_of(Library library) {
  switch (library) {
    case Library::kWebKitGtk:
      return {"libwebkit2gtk-4.1.so.0", "webkit_get_major_version", "webkit_get_minor_version",
              "webkit_get_micro_version"};
    case Library::kGtk:
      return {"libgtk-3.so.0", "gtk_get_major_version", "gtk_get_minor_version",
              "gtk_get_micro_version"};
  }
  return {};
}

}  // namespace

std::expected<ProgramOutput, std::string> RealSystemProbe::run(const std::string& program,
                                                               const std::vector<std::string>& args,
                                                               std::chrono::milliseconds limit) {
  const Clock::time_point deadline = Clock::now() + limit;
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(system_error_text(errno));
  UniqueFd read_end(fds[0]);
  UniqueFd write_end(fds[1]);
  SpawnOptions options;
  options.program = program;
  options.args = args;
  options.env = edited_environment(current_environment(), {"LARKO_SHELL_KEY"});
  options.in = Stdio::null();
  options.out = options.err = Stdio::from_fd(write_end.get());
  if (stop_.stop_requested()) return std::unexpected(std::string("the till app is closing"));
  auto child = spawn(options);
  write_end.reset();
  if (!child) return std::unexpected(child.error());

  const StopWake stop(stop_);
  ProgramOutput output;
  const bool ended = read_until(read_end.get(), deadline, stop, output.text);
  std::optional<int> status = ended ? wait_until(*child, deadline, stop) : std::nullopt;
  if (!status) {
    child->kill();
    child->wait();
    return output;
  }
  output.finished = true;
  if (WIFEXITED(*status)) output.exit_status = WEXITSTATUS(*status);
  return output;
}

std::expected<std::string, std::string> RealSystemProbe::library_version(Library library) {
  const LibraryNames names = names_of(library);
  // One the process holds already (the shell's own) is asked as it is; no
  // library is unloaded again, since the toolkit's cannot be.
  LibraryHandle handle(
      ::dlopen(names.soname, RTLD_LAZY | RTLD_LOCAL | RTLD_NOLOAD | RTLD_NODELETE));
  if (!handle) handle.reset(::dlopen(names.soname, RTLD_LAZY | RTLD_LOCAL | RTLD_NODELETE));
  if (!handle) {
    const char* why = ::dlerror();
    return std::unexpected(std::string(why ? why : names.soname));
  }
  using VersionPart = unsigned (*)();
  auto major = reinterpret_cast<VersionPart>(::dlsym(handle.get(), names.major));
  auto minor = reinterpret_cast<VersionPart>(::dlsym(handle.get(), names.minor));
  auto micro = reinterpret_cast<VersionPart>(::dlsym(handle.get(), names.micro));
  if (!major || !minor || !micro)
    return std::unexpected(std::string(names.soname) + " does not tell its version");
  return std::to_string(major()) + "." + std::to_string(minor()) + "." + std::to_string(micro());
}

std::expected<DiskSpace, std::string> RealSystemProbe::disk_space(
    const std::filesystem::path& path) {
  struct statvfs fs;
  if (::statvfs(path.c_str(), &fs) != 0) return std::unexpected(system_error_text(errno));
  return DiskSpace{static_cast<std::uint64_t>(fs.f_bavail) * fs.f_frsize,
                   static_cast<std::uint64_t>(fs.f_blocks) * fs.f_frsize};
}

std::string RealSystemProbe::kernel() {
  struct utsname name;
  if (::uname(&name) != 0) return "unknown (" + system_error_text(errno) + ")";
  return std::string(name.sysname) + " " + name.release + " " + name.version + " " + name.machine;
}

}  // namespace larko::support
