#pragma once

// The shell's end of a page process's heartbeat socket (page_extension.cc
// holds the other): the watchdog's question is one byte, the answer the
// same byte back. Answers are read when the watchdog next ticks, not as
// they come, so the shell's toolkit thread wakes once a second for the
// watchdog, not twice.

#include <cstdint>
#include <functional>

#include "core/unique_fd.h"

namespace larko {

/// The name of the page process's user message that hands its end over.
inline constexpr char kHeartbeatMessage[] = "larko-heartbeat";

/// One page process's heartbeat socket, as the view last got it. Empty
/// until the page process sends it, and again once the process is gone.
/// Toolkit's thread only.
class PageHeartbeat {
 public:
  explicit PageHeartbeat(std::function<void(std::uint8_t)> answered)
      : answered_(std::move(answered)) {}
  PageHeartbeat(const PageHeartbeat&) = delete;
  PageHeartbeat& operator=(const PageHeartbeat&) = delete;

  /// Takes `fd` (the shell's end) in place of the one held; false when it
  /// cannot be used, and then none is held.
  bool adopt(UniqueFd fd);
  /// Drops the socket: its process ended.
  void close() { fd_.reset(); }
  bool open() const { return static_cast<bool>(fd_); }
  /// Hands each answer that has come since the last call to the callback,
  /// without waiting; drops the socket when the page process closed its end.
  void collect();
  /// Sends question `byte`; false when there is no socket to send it on.
  bool ask(std::uint8_t byte);

 private:
  std::function<void(std::uint8_t)> answered_;
  UniqueFd fd_;
};

}  // namespace larko
