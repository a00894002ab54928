#include "shell/service_socket.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "core/unique_fd.h"

namespace larko {
namespace {

// A socket bound to 127.0.0.1:`port` (0: any free one), listening when asked.
UniqueFd bound(std::uint16_t port, bool reuse, bool listening) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const int on = 1;
  if (reuse) ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return {};
  if (listening && ::listen(fd.get(), 4) != 0) return {};
  return fd;
}

std::uint16_t port_of(int fd) {
  sockaddr_in address{};
  socklen_t size = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
  return ntohs(address.sin_port);
}

// A port that was free a moment ago.
std::uint16_t free_port() {
  UniqueFd probe = bound(0, false, false);
  return probe ? port_of(probe.get()) : 0;
}

TEST(ServiceSocket, OnceHeldNoOtherSocketCanTakeTheAddress) {
  const std::uint16_t port = free_port();
  ASSERT_NE(port, 0);
  ServiceSocket socket(port);
  auto held = socket.hold();
  ASSERT_TRUE(held) << held.error();
  EXPECT_EQ(port_of(*held), port);
  EXPECT_EQ(socket.hold(), held) << "held once for the shell's life";
  // Neither plainly nor with SO_REUSEADDR, as another program would try.
  for (bool reuse : {false, true}) EXPECT_FALSE(bound(port, reuse, true)) << reuse;
  // A client's connection waits in the queue while no agent accepts.
  UniqueFd client(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::connect(client.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
}

TEST(ServiceSocket, APortTakenBeforeIsRefusedUntilItIsFree) {
  UniqueFd other = bound(0, false, true);
  ASSERT_TRUE(other);
  ServiceSocket socket(port_of(other.get()));
  auto held = socket.hold();
  ASSERT_FALSE(held);
  EXPECT_EQ(held.error(), "Address already in use");
  other.reset();
  EXPECT_TRUE(socket.hold());
}

}  // namespace
}  // namespace larko
