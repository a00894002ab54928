/*
 * Delivers one text command over a fresh Unix stream connection and then waits for the other side
 * to close it. The close is the only sign of success; bytes received before it are dropped. Each
 * failure is returned with its reason, so the caller can assert on the result directly.
 */
#include "fingerprint/testing/virtual_device.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cerrno>
#include <cstring>

#include "core/files.h"
#include "core/unique_fd.h"

namespace larko::fingerprint::testing {

::testing::AssertionResult send_virtual_command(const std::filesystem::path& socket,
                                                std::string_view command,
                                                std::chrono::milliseconds timeout) {
  using Clock = std::chrono::steady_clock;
  // Taken before connecting, so the time spent on connecting and sending comes out of the wait
  // below.
  const auto deadline = Clock::now() + timeout;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string path = socket.string();
  // The path must leave room for its terminating zero, which the copy includes. With the 108 bytes
  // Linux gives, 107 is the longest path.
  if (path.size() >= sizeof address.sun_path)
    return ::testing::AssertionFailure() << "socket path too long: " << path;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);

  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return ::testing::AssertionFailure() << "socket: " << system_error_text(errno);
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
    return ::testing::AssertionFailure()
           << "no virtual device at " << path << ": " << system_error_text(errno);
  for (std::size_t sent = 0; sent < command.size();) {
    // A stream socket may take only part of the bytes, so the rest is sent in further turns.
    // MSG_NOSIGNAL turns a closed peer into an error result instead of a SIGPIPE.
    const ssize_t n = ::send(fd.get(), command.data() + sent, command.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return ::testing::AssertionFailure() << "send: " << system_error_text(errno);
    sent += static_cast<std::size_t>(n);
  }
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) break;
    pollfd watch{fd.get(), POLLIN, 0};
    // An interrupted or expired poll returns to the deadline check, which alone ends the wait.
    if (::poll(&watch, 1, static_cast<int>(left)) <= 0) continue;
    char bytes[256];
    const ssize_t n = ::recv(fd.get(), bytes, sizeof bytes, 0);
    // A reset counts as a close too. Received data or an interrupted read falls through to another
    // turn.
    if (n == 0 || (n < 0 && errno == ECONNRESET)) return ::testing::AssertionSuccess();
    if (n < 0 && errno != EINTR)
      return ::testing::AssertionFailure() << "recv: " << system_error_text(errno);
  }
  return ::testing::AssertionFailure()
         << "the virtual device did not take \"" << command << "\" in time";
}

}  // namespace larko::fingerprint::testing
