#include "window/page_heartbeat.h"

#include <fcntl.h>
#include <glib-unix.h>
#include <sys/socket.h>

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
  watch_ = g_unix_fd_add(fd_.get(), static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR),
                         on_answer, this);
  return true;
}

void PageHeartbeat::close() {
  if (watch_ != 0) g_source_remove(watch_);
  watch_ = 0;
  fd_.reset();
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

gboolean PageHeartbeat::on_answer(gint fd, GIOCondition condition, gpointer data) {
  auto* self = static_cast<PageHeartbeat*>(data);
  std::uint8_t bytes[64];
  const ssize_t got = (condition & G_IO_IN) ? ::read(fd, bytes, sizeof bytes) : 0;
  if (got < 0 && (errno == EAGAIN || errno == EINTR)) return G_SOURCE_CONTINUE;
  if (got <= 0) {
    // The page process ended, or closed its end: no socket until the next
    // process sends its own. The watch goes with this return.
    self->watch_ = 0;
    self->fd_.reset();
    return G_SOURCE_REMOVE;
  }
  for (ssize_t i = 0; i < got; ++i) self->answered_(bytes[i]);
  return G_SOURCE_CONTINUE;
}

}  // namespace larko
