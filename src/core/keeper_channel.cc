/*
 * Carries a relaunch request from a child process to its keeper through a pipe. The child finds
 * the write end by a number in the environment, and take() claims it and removes the name. ask()
 * then writes one serialised request under the mutex that guards the descriptor and the sent flag.
 * hand_on() names the descriptor again before an exec. The keeper drains the other end with
 * read_relaunch_request and parses what it got.
 */
#include "core/keeper_channel.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>

#include "core/files.h"

namespace larko {

std::optional<int> named_keeper_channel() {
  const char* named = ::getenv(kKeeperChannelVariable);
  if (!named) return std::nullopt;
  const std::string_view text(named);
  int fd = -1;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), fd);
  // The whole text must be the number: "7 " parses as 7 but stops before the space, so it is
  // refused. Descriptors 0 to 2 are the standard streams.
  if (error != std::errc() || end != text.data() + text.size() || fd <= STDERR_FILENO)
    return std::nullopt;
  struct stat info {};
  if (::fstat(fd, &info) != 0 || !S_ISFIFO(info.st_mode)) return std::nullopt;
  const int flags = ::fcntl(fd, F_GETFL);
  // Both ends of a pipe pass the S_ISFIFO test; only the access mode tells them apart.
  if (flags < 0 || (flags & O_ACCMODE) != O_WRONLY) return std::nullopt;
  return fd;
}

void hand_on_keeper_channel(int fd) {
  const int flags = ::fcntl(fd, F_GETFD);
  if (flags >= 0) ::fcntl(fd, F_SETFD, flags & ~FD_CLOEXEC);
  ::setenv(kKeeperChannelVariable, std::to_string(fd).c_str(), 1);
}

KeeperChannel KeeperChannel::take() {
  // Read before the variable is removed, since the lookup depends on it.
  const std::optional<int> fd = named_keeper_channel();
  ::unsetenv(kKeeperChannelVariable);
  if (!fd) return KeeperChannel();
  const int flags = ::fcntl(*fd, F_GETFD);
  ::fcntl(*fd, F_SETFD, (flags < 0 ? 0 : flags) | FD_CLOEXEC);
  return KeeperChannel(UniqueFd(*fd));
}

bool KeeperChannel::present() const {
  std::lock_guard lock(mutex_);
  return static_cast<bool>(fd_);
}

std::expected<void, std::string> KeeperChannel::ask(const RelaunchRequest& request) {
  std::lock_guard lock(mutex_);
  if (!fd_) return std::unexpected(std::string("the till app runs without a keeper"));
  if (asked_) return {};
  auto text = serialise_relaunch_request(request);
  if (!text) return std::unexpected(text.error());
  // At most one pipe buffer's atomic write into an empty pipe: whole, at once.
  ssize_t wrote;
  do wrote = ::write(fd_.get(), text->data(), text->size());
  while (wrote < 0 && errno == EINTR);
  if (wrote < 0) return std::unexpected("the keeper cannot be told: " + system_error_text(errno));
  if (static_cast<std::size_t>(wrote) != text->size())
    return std::unexpected(std::string("the keeper was told only part of the request"));
  // Set only after a whole write, so a request that could not be serialised leaves the channel
  // usable.
  asked_ = true;
  return {};
}

void KeeperChannel::hand_on() {
  std::lock_guard lock(mutex_);
  if (fd_) hand_on_keeper_channel(fd_.get());
}

std::expected<std::optional<RelaunchRequest>, std::string> read_relaunch_request(int fd) {
  std::string text;
  char buffer[1024];
  // May pass the bound by less than one buffer, which lets the parser see that the text is too
  // long.
  while (text.size() <= kMaxRelaunchRequest) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK)
      return std::unexpected("the request cannot be read: " + system_error_text(errno));
    if (got <= 0) break;  // the end, or nothing more for now
    text.append(buffer, static_cast<std::size_t>(got));
  }
  if (text.empty()) return std::nullopt;
  auto request = parse_relaunch_request(text);
  if (!request) return std::unexpected(request.error());
  return *request;
}

}  // namespace larko
