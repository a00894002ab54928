#include "core/loopback.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>

#include "core/text.h"
#include "core/unique_fd.h"

namespace larko {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Waits for `events` on `fd` until `deadline`; false on time-out or error.
bool wait_for(int fd, short events, Clock::time_point deadline) {
  // The time left is worked out anew each round, so an interrupting signal does not lengthen the
  // wait.
  for (;;) {
    // Rounded up: 0.4 ms left must become 1, since 0 would make poll return at once, before the
    // deadline.
    auto left = std::chrono::ceil<milliseconds>(deadline - Clock::now());
    // A negative time-out would make poll wait without limit; zero still notices a descriptor that
    // is ready already.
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
  // Writable means only that the attempt is over; SO_ERROR, read below, tells whether it
  // succeeded.
  if (errno != EINPROGRESS || !wait_for(fd.get(), POLLOUT, Clock::now() + limit)) return {};
  int error = 0;
  socklen_t length = sizeof error;
  if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error != 0) return {};
  return fd;
}

bool send_all(int fd, std::string_view data, Clock::time_point deadline) {
  while (!data.empty()) {
    // With MSG_NOSIGNAL a closed peer gives an error here instead of a SIGPIPE that could end the
    // process.
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (!wait_for(fd, POLLOUT, deadline)) return false;
      continue;
    }
    if (n <= 0) return false;
    // send may take only part of the data, so the loop goes on with the rest.
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

std::optional<std::string> loopback_exchange(std::uint16_t port, std::string_view request,
                                             const LoopbackLimits& limits) {
  UniqueFd fd = connect_loopback(port, limits.connect);
  if (!fd) return std::nullopt;
  // The total starts once connected, so connecting adds its own limit on top.
  const Clock::time_point end = Clock::now() + limits.total;
  if (!send_all(fd.get(), request, std::min(end, Clock::now() + limits.read))) return std::nullopt;
  std::string answer;
  char buffer[8192];
  while (answer.size() < limits.max_bytes) {
    // Each read waits at most the read limit, and never past the deadline.
    if (!wait_for(fd.get(), POLLIN, std::min(end, Clock::now() + limits.read))) break;
    // Keeps the answer within the cap: with 60000 of 65536 bytes held, at most 5536 are asked for.
    std::size_t want = std::min(sizeof buffer, limits.max_bytes - answer.size());
    ssize_t n = ::recv(fd.get(), buffer, want, 0);
    if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    if (n <= 0) break;  // closed or failed: what arrived counts
    answer.append(buffer, static_cast<std::size_t>(n));
  }
  // An empty string means the request went out but nothing came back, unlike nullopt.
  return answer;
}

HttpAnswer read_http_answer(std::string_view bytes) {
  HttpAnswer answer;
  answer.head = bytes;
  if (std::size_t end = bytes.find("\r\n\r\n"); end != std::string_view::npos) {
    answer.head = bytes.substr(0, end);
    answer.body = bytes.substr(end + 4);
  }
  const std::string_view line = answer.head.substr(0, answer.head.find('\n'));
  // The prefix takes 9 characters and the code 3, so 12 is the shortest line that holds both.
  if ((line.starts_with("HTTP/1.1 ") || line.starts_with("HTTP/1.0 ")) && line.size() >= 12) {
    const std::string_view code = line.substr(9, 3);
    const bool digits = std::all_of(code.begin(), code.end(), [](char c) { return c >= '0' && c <= '9'; });
    // In "HTTP/1.1 2000 OK" the character at index 12 is a digit, so 200 is not taken for the
    // status.
    if (digits && (line.size() == 12 || line[12] == ' ' || line[12] == '\r'))
      answer.status = (code[0] - '0') * 100 + (code[1] - '0') * 10 + (code[2] - '0');
  }
  return answer;
}

std::optional<std::string_view> HttpAnswer::header(std::string_view name) const {
  std::string_view rest = head;
  // The status line holds no colon-separated name that could match a
  // header's, so it is read like the others.
  while (!rest.empty()) {
    const std::size_t newline = rest.find('\n');
    const std::string_view line = rest.substr(0, newline);
    // Without the npos case, newline + 1 would wrap to 0 and the last line would be read for ever.
    rest = newline == std::string_view::npos ? std::string_view() : rest.substr(newline + 1);
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    if (equal_ignoring_ascii_case(trim_space(line.substr(0, colon)), name))
      return trim_space(line.substr(colon + 1));
  }
  return std::nullopt;
}

}  // namespace larko
