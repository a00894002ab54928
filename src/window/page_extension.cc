// Loaded by the engine into every page process of the shell: the page's
// sign of life for the shell's watchdog, answered on the page process's main
// thread (the thread a frozen page holds up) without running anything of the
// engine. A question by script or by engine message wakes both processes'
// engines, and their allocators then keep ticking for seconds after each
// one; a byte on a socket costs a few microseconds.
//
// For each page the process makes, one stream socket pair: one end goes to
// the page's view in the shell (a user message named kHeartbeatMessage
// carrying the descriptor), the other stays here and sends back every byte
// that comes. Nothing else is read, written or offered to the page.
#include <gio/gunixfdlist.h>
#include <glib-unix.h>
#include <sys/socket.h>
#include <webkit2/webkit-web-extension.h>

#include <cerrno>
#include <new>

#include "core/glib_ptr.h"
#include "core/unique_fd.h"
#include "window/page_heartbeat.h"

namespace {

using larko::GRefPtr;
using larko::UniqueFd;

gboolean on_question(gint fd, GIOCondition condition, gpointer data) {
  auto* end = static_cast<UniqueFd*>(data);
  char bytes[64];
  const ssize_t got = (condition & G_IO_IN) ? ::read(fd, bytes, sizeof bytes) : 0;
  if (got > 0) {
    // The shell reads every answer at once; a full socket only means it is
    // not reading, and the next question comes after this one's answer.
    (void)::send(fd, bytes, static_cast<size_t>(got), MSG_NOSIGNAL | MSG_DONTWAIT);
    return G_SOURCE_CONTINUE;
  }
  if (got < 0 && (errno == EAGAIN || errno == EINTR)) return G_SOURCE_CONTINUE;
  // The shell's end went with its view, or the socket failed: this page has
  // no watchdog to answer any more.
  delete end;
  return G_SOURCE_REMOVE;
}

void on_page_created(WebKitWebExtension*, WebKitWebPage* page, gpointer) {
  int ends[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, ends) != 0) return;
  // No exception may leave this callback into the engine: without memory
  // the page goes without a heartbeat, and the shell asks it by script.
  auto* kept = new (std::nothrow) UniqueFd(ends[0]);
  if (!kept) {
    ::close(ends[0]);
    ::close(ends[1]);
    return;
  }
  // The list owns the other end from here; the engine passes a copy on.
  GRefPtr<GUnixFDList> list = GRefPtr<GUnixFDList>::adopt(
      G_UNIX_FD_LIST(g_unix_fd_list_new_from_array(&ends[1], 1)));
  // Floating: the send takes it.
  WebKitUserMessage* hello =
      webkit_user_message_new_with_fd_list(larko::kHeartbeatMessage, nullptr, list.get());
  webkit_web_page_send_message_to_view(page, hello, nullptr, nullptr, nullptr);
  g_unix_fd_add(kept->get(), static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR),
                on_question, kept);
}

}  // namespace

extern "C" G_MODULE_EXPORT void webkit_web_extension_initialize(WebKitWebExtension* extension) {
  g_signal_connect(extension, "page-created", G_CALLBACK(on_page_created), nullptr);
}
