#include "shell/service_socket.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>

#include "core/files.h"

namespace larko {

std::expected<int, std::string> ServiceSocket::hold() {
  std::lock_guard guard(lock_);
  if (fd_) return fd_.get();
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return std::unexpected(system_error_text(errno));
  // Lets the port be taken again while connections of an earlier shell
  // linger in TIME_WAIT. It never lets two sockets listen on one address,
  // and without SO_REUSEPORT no other socket can share this one.
  const int on = 1;
  ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port_);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(fd.get(), SOMAXCONN) != 0)
    return std::unexpected(system_error_text(errno));
  fd_ = std::move(fd);
  return fd_.get();
}

}  // namespace larko
