#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>

namespace larko::updater {

/// The updater thread's answer to an install request: the version it is
/// about to install, or a message for the person at the till.
using InstallReply = std::expected<std::string, std::string>;

/// The waiting end of an install request's reply channel.
class InstallReplyWait;

/// An install request: the answering end of a fresh single-use reply
/// channel. A request that goes away unanswered (the updater stopped and
/// dropped it) tells its waiter so.
class InstallRequest {
 public:
  InstallRequest();
  InstallRequest(InstallRequest&&) noexcept = default;
  InstallRequest& operator=(InstallRequest&&) noexcept;
  InstallRequest(const InstallRequest&) = delete;
  InstallRequest& operator=(const InstallRequest&) = delete;
  ~InstallRequest();

  /// Answers; only the first answer counts.
  void set_value(InstallReply reply);
  /// The waiting end (one per request).
  InstallReplyWait get_future();

 private:
  friend class InstallReplyWait;
  struct State {
    std::mutex lock;
    std::condition_variable_any changed;
    std::optional<InstallReply> reply;
    bool dropped = false;
  };
  void drop();
  std::shared_ptr<State> state_;
};

class InstallReplyWait {
 public:
  /// The answer once it comes; nothing when `deadline` passes, `stop` is
  /// requested or the request was dropped unanswered.
  std::optional<InstallReply> wait_until(std::chrono::steady_clock::time_point deadline,
                                         std::stop_token stop = {});
  /// Waits without a limit; nothing when the request was dropped.
  std::optional<InstallReply> get() {
    return wait_until(std::chrono::steady_clock::time_point::max());
  }

 private:
  friend class InstallRequest;
  explicit InstallReplyWait(std::shared_ptr<InstallRequest::State> state)
      : state_(std::move(state)) {}
  std::shared_ptr<InstallRequest::State> state_;
};

/// The unbounded queue from the commands to the updater thread (many
/// senders, one receiver), which can also be stopped to end the thread.
class RequestQueue {
 public:
  /// Queues a request; false (and the request dropped) once stopped.
  bool push(InstallRequest request);

  struct Wake {
    enum class Kind { kRequest, kTimeout, kStopped };
    Kind kind = Kind::kTimeout;
    std::optional<InstallRequest> request;
  };
  /// Waits up to `timeout` for a request or a stop.
  Wake wait(std::chrono::steady_clock::duration timeout);

  /// Wakes the receiver for good; queued requests are dropped (their
  /// senders see a broken promise).
  void stop();
  bool stopped() const;

 private:
  mutable std::mutex lock_;
  std::condition_variable changed_;
  std::deque<InstallRequest> requests_;
  bool stopped_ = false;
};

/// The updater's control state, held once for the whole process: the
/// sending end of the updater thread's request queue, empty while updates
/// are off or in the fallback mode.
class Control {
 public:
  /// Stores the sending end (replacing any earlier one).
  void set_sender(std::shared_ptr<RequestQueue> sender);
  /// Sends a request to the updater thread; false when there is none.
  bool send(InstallRequest request);
  bool has_sender() const;

 private:
  mutable std::mutex lock_;
  std::shared_ptr<RequestQueue> sender_;
};

}  // namespace larko::updater
