#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace larko::testing {

/// A scripted peer on 127.0.0.1 for tests of raw loopback exchanges. It
/// accepts connections one at a time on its own thread, reads the request up
/// to its first blank line and runs the script on the connection, which is
/// closed when the script returns. Scripts that send for a long time watch
/// `stopping`.
class LoopbackPeer {
 public:
  using Script =
      std::function<void(int fd, std::string_view request, const std::atomic<bool>& stopping)>;

  explicit LoopbackPeer(Script script);
  ~LoopbackPeer();
  LoopbackPeer(const LoopbackPeer&) = delete;
  LoopbackPeer& operator=(const LoopbackPeer&) = delete;

  std::uint16_t port() const { return port_; }
  int connections() const { return connections_.load(); }
  std::string last_request() const;

  /// Sends all of `bytes`; false when the other end has gone.
  static bool send_text(int fd, std::string_view bytes);

 private:
  void serve();

  Script script_;
  int listener_ = -1;
  int wake_[2] = {-1, -1};
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> connections_{0};
  mutable std::mutex lock_;
  std::string last_request_;
  std::thread thread_;
};

}  // namespace larko::testing
