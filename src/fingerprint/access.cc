/*
 * Installs the udev rule by running a fixed shell script through pkexec. fingerprint_allow finds
 * pkexec, spawns it with piped output, lets drain collect the error text until both pipes close,
 * and turns the exit status into a text for the person at the till. A stop request instead kills
 * the child and waits for it. AllowGate wraps the call so that a gate runs one request at a time.
 */
#include "fingerprint/access.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstdint>
#include <optional>
#include <stop_token>

#include "core/glib_ptr.h"
#include "core/process.h"
#include "core/text.h"

namespace larko::fingerprint {

// set -e ends the script at the first failing step, so a rule that could not be written is not
// followed by a reload. Only the settle step may fail, through || true.
const std::string_view kAccessRuleScript =
    "set -e\n"
    "printf '%s\\n' '# Larko Till: lets the signed-in user use the U.are.U 4000B/4500 fingerprint "
    "reader (docs/security.md).' 'SUBSYSTEM==\"usb\", ATTRS{idVendor}==\"05ba\", "
    "ATTRS{idProduct}==\"000a\", MODE=\"0660\", GROUP=\"plugdev\", TAG+=\"uaccess\"' > "
    "/etc/udev/rules.d/70-larko-fingerprint.rules\n"
    "udevadm control --reload-rules\n"
    "udevadm trigger --subsystem-match=usb --attr-match=idVendor=05ba\n"
    "udevadm settle --timeout=5 || true\n";

namespace {

constexpr std::string_view kNoPkexec =
    "This computer has no pkexec (policykit), so the till can't ask for the password. Add the "
    "reader's rule by hand: docs/security.md, Fingerprint sign-in, Linux.";
constexpr std::string_view kAllowed =
    "The reader is allowed. Unplug it and plug it back in if it still says it can't be opened.";
constexpr std::string_view kDismissed =
    "Not allowed: the password box was closed or the password was wrong.";
constexpr std::string_view kNotAuthorised =
    "Not allowed: this computer's user may not make this change (ask whoever set up the PC).";

// Looks for existence alone: a file that cannot be executed is still chosen, and the failure then
// comes from spawn.
std::optional<std::string> find_pkexec(const std::vector<std::string>& candidates) {
  for (const std::string& path : candidates) {
    struct stat info;
    if (::stat(path.c_str(), &info) == 0) return path;
  }
  return std::nullopt;
}

// The shell's environment without the loader variables, which must not
// reach a program that runs as root.
std::vector<std::string> child_environment() {
  return edited_environment(current_environment(), {"LD_LIBRARY_PATH", "LD_PRELOAD"});
}

// Reads the child's standard output and standard error together to their
// end, so that a full pipe on one cannot stall it, and gives what came on
// standard error; nothing once `stop` is requested, which wakes the wait at
// once through an eventfd.
std::optional<std::string> drain(UniqueFd& out, UniqueFd& err, const std::stop_token& stop) {
  UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  // Runs on the thread that requests the stop, or right here if that has already happened; the
  // write makes wake readable, so the poll without a timeout returns. Declared after wake, it is
  // unregistered before the descriptor closes.
  std::stop_callback on_stop(stop, [fd = wake.get()] {
    const std::uint64_t one = 1;
    if (fd >= 0) (void)!::write(fd, &one, sizeof one);
  });
  std::string discarded, text;
  pollfd fds[3] = {{out.get(), POLLIN, 0}, {err.get(), POLLIN, 0}, {wake.get(), POLLIN, 0}};
  std::string* sinks[2] = {&discarded, &text};
  int open = 2;
  while (open > 0) {
    if (stop.stop_requested()) return std::nullopt;
    const int ready = ::poll(fds, 3, -1);
    if (ready < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      // Any event counts, not just POLLIN: a hang-up must lead to the read that returns 0 and ends
      // this pipe.
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buffer[4096];
      ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        // poll skips negative descriptors, so a finished pipe no longer wakes the loop.
        fds[i].fd = -1;
        --open;
        continue;
      }
      sinks[i]->append(buffer, static_cast<std::size_t>(n));
    }
  }
  return text;
}

std::string lossy_utf8(const std::string& bytes) {
  GUniquePtr<gchar> valid(g_utf8_make_valid(bytes.data(), static_cast<gssize>(bytes.size())));
  return valid.get();
}

}  // namespace

std::expected<std::string, std::string> fingerprint_allow(const AllowOptions& options) {
  std::optional<std::string> pkexec = find_pkexec(options.pkexec_candidates);
  if (!pkexec) return std::unexpected(std::string(kNoPkexec));

  SpawnOptions spawn_options;
  spawn_options.program = *pkexec;
  spawn_options.args = {"/bin/sh", "-c", std::string(kAccessRuleScript)};
  spawn_options.env = child_environment();
  spawn_options.in = Stdio::null();
  spawn_options.out = Stdio::pipe();
  spawn_options.err = Stdio::pipe();
  auto child = spawn(spawn_options);
  if (!child) return std::unexpected("Couldn't ask for the password (" + child.error() + ")");

  std::optional<std::string> errors =
      drain(child->stdout_pipe(), child->stderr_pipe(), options.stop);
  if (!errors) {
    // Killed first, since the wait would otherwise last as long as the password box.
    child->kill();
    (void)child->wait();
    return std::unexpected(std::string(kAllowClosing));
  }
  const int status = child->wait();
  // A child ended by a signal fails this test and gets the general answer below, as does an
  // unlisted exit code.
  if (status >= 0 && WIFEXITED(status)) {
    switch (WEXITSTATUS(status)) {
      case 0:
        return std::string(kAllowed);
      case 126:
        return std::unexpected(std::string(kDismissed));
      case 127:
        return std::unexpected(std::string(kNotAuthorised));
      default:
        break;
    }
  }
  // The trimmed view points into the temporary from lossy_utf8, which lives only to the end of
  // this statement, so it is copied here.
  return std::unexpected("Couldn't add the reader's rule: " +
                         std::string(trim_space(lossy_utf8(*errors))));
}

std::expected<std::string, std::string> AllowGate::run(const AllowOptions& options) {
  // exchange sets the flag and reads its old value in one step, so of two simultaneous callers
  // only one finds it false.
  if (busy_.exchange(true)) return std::unexpected(std::string(kAllowBusy));
  auto answer = fingerprint_allow(options);
  busy_.store(false);
  return answer;
}

}  // namespace larko::fingerprint
