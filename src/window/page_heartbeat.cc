#include "window/page_heartbeat.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace larko {

bool PageHeartbeat::adopt(UniqueFd fd) {
  close();
  if (!fd) return false;
  // Never block the toolkit's thread on a page process.
  const int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags | O_NONBLOCK) < 0) return false;
  (void)::fcntl(fd.get(), F_SETFD, FD_CLOEXEC);
  fd_ = std::move(fd);
  return true;
}

void PageHeartbeat::collect() {
  // One answer comes per question, one question per second: a page process
  // that sends more is cut off at this many rather than read forever.
  constexpr int kMostReads = 16;
  for (int reads = 0; fd_ && reads < kMostReads; ++reads) {
    std::uint8_t bytes[64];
    const ssize_t got = ::read(fd_.get(), bytes, sizeof bytes);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    if (got <= 0) {
      // The page process ended, or closed its end: no socket until the
      // next process sends its own.
      close();
      return;
    }
    for (ssize_t i = 0; i < got; ++i) answered_(bytes[i]);
  }
}

bool PageHeartbeat::ask(std::uint8_t byte) {
  if (!fd_) return false;
  const ssize_t sent = ::send(fd_.get(), &byte, 1, MSG_NOSIGNAL | MSG_DONTWAIT);
  // A full socket is a page process that stopped reading: the question
  // stays open and the watchdog's limit runs.
  if (sent == 1 || (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))) return true;
  close();
  return false;
}

}  // namespace larko
