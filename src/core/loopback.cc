#include "core/loopback.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>

#include "core/unique_fd.h"

namespace larko {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Waits for `events` on `fd` until `deadline`; false on time-out or error.
bool wait_for(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    auto left = std::chrono::ceil<milliseconds>(deadline - Clock::now());
    // poll takes a negative timeout as wait for ever, so a deadline already past becomes 0, a
    // plain check. Rounding up above keeps 0.4 ms left from becoming 0 and ending the wait early.
    if (left < milliseconds(0)) left = milliseconds(0);
    pollfd p{fd, events, 0};
    int ready = ::poll(&p, 1, static_cast<int>(std::min<milliseconds::rep>(left.count(), 1 << 30)));
    if (ready < 0 && errno == EINTR) continue;
    return ready > 0;
  }
}

UniqueFd connect_loopback(std::uint16_t port, milliseconds limit) {
  // Non-blocking throughout: every wait below goes through poll with a deadline.
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return {};
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0)
    return fd;
  if (errno != EINPROGRESS || !wait_for(fd.get(), POLLOUT, Clock::now() + limit)) return {};
  int error = 0;
  socklen_t length = sizeof error;
  // Writable can also mean that the connect has failed; SO_ERROR tells which.
  if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error != 0) return {};
  return fd;
}

bool send_all(int fd, std::string_view data, Clock::time_point deadline) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (!wait_for(fd, POLLOUT, deadline)) return false;
      continue;
    }
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

std::optional<std::string> loopback_exchange(std::uint16_t port, std::string_view request,
                                             const LoopbackLimits& limits) {
  UniqueFd fd = connect_loopback(port, limits.connect);
  if (!fd) return std::nullopt;
  // Counted from here, so connecting can add its own limit on top.
  const Clock::time_point end = Clock::now() + limits.total;
  if (!send_all(fd.get(), request, std::min(end, Clock::now() + limits.read))) return std::nullopt;
  std::string answer;
  char buffer[8192];
  while (answer.size() < limits.max_bytes) {
    // Each read waits at most the read limit, and never past the deadline.
    if (!wait_for(fd.get(), POLLIN, std::min(end, Clock::now() + limits.read))) break;
    // With 64 bytes allowed and 50 held, want is at most 14, so the cap is never passed; the loop
    // condition keeps it above 0, so a recv of 0 means the peer closed.
    std::size_t want = std::min(sizeof buffer, limits.max_bytes - answer.size());
    ssize_t n = ::recv(fd.get(), buffer, want, 0);
    if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    if (n <= 0) break;  // closed or failed: what arrived counts
    answer.append(buffer, static_cast<std::size_t>(n));
  }
  return answer;
}

}  // namespace larko
