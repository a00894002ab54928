#pragma once

#include <cstdint>
#include <expected>
#include <mutex>
#include <string>

#include "core/unique_fd.h"

namespace larko {

/// The till service's listening socket on 127.0.0.1 at the till's port. The
/// shell holds it from before the first agent starts until it ends and
/// hands it to every agent it starts, so that while the shell runs no other
/// program or account can answer on the till's address, not even while the
/// agent is down: connections then wait in the socket's queue for the next
/// agent. Thread-safe.
class ServiceSocket {
 public:
  explicit ServiceSocket(std::uint16_t port) : port_(port) {}

  /// The listening socket, bound and listening now if it is not held yet
  /// (it stays held after that); owned here, close-on-exec. The error is
  /// the system's text for why the port cannot be taken, as when another
  /// program holds it.
  std::expected<int, std::string> hold();

  std::uint16_t port() const { return port_; }

 private:
  const std::uint16_t port_;
  std::mutex lock_;
  UniqueFd fd_;
};

}  // namespace larko
