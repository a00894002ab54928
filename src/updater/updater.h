#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "core/backoff.h"
#include "core/clock.h"
#include "core/json.h"
#include "core/thread_group.h"
#include "updater/context.h"
#include "updater/control.h"
#include "updater/guard.h"
#include "updater/http.h"
#include "updater/records.h"
#include "updater/settings.h"

namespace larko::updater {

/// This build's version, "0.0.0" when it was built without one.
std::string running_version();

/// Where the updater loops wait: for an install request, the stop, or the
/// end of `timeout`. Time itself comes from the context's clock.
class RequestWait {
 public:
  virtual ~RequestWait() = default;
  virtual RequestQueue::Wake wait(std::chrono::steady_clock::duration timeout) = 0;
};

/// Waits on `queue`.
class QueueWait final : public RequestWait {
 public:
  explicit QueueWait(RequestQueue& queue) : queue_(queue) {}
  RequestQueue::Wake wait(std::chrono::steady_clock::duration timeout) override {
    return queue_.wait(timeout);
  }

 private:
  RequestQueue& queue_;
};

/// The work the loops do, each a seam: the real ones go to the network, the
/// till service and the installer; tests record the calls.
struct UpdaterActions {
  /// One check with the given settings (the effective store filled in).
  std::function<std::expected<void, std::string>(const UpdateSettings&)> check;
  /// The status exchange with the till service (nothing: unavailable).
  std::function<std::optional<Json>()> status;
  /// Installs a ready update: true when it is in place and the shell is
  /// relaunching, false when the installation failed.
  std::function<bool(const PendingUpdate&)> install;
};

/// The waits after failed installations: 5 minutes, doubling up to an hour.
inline constexpr Backoff::Policy kInstallRetry{std::chrono::minutes(5), std::chrono::minutes(60),
                                               std::chrono::hours(6)};

/// The updater thread: checks 120 s after start and then one `interval`
/// after each check ends, looks at a waiting update once a minute, and
/// answers requests from the till screen in between (each request restarts
/// the wait). One turn at a time.
class UpdaterLoop {
 public:
  /// `context` is borrowed for the loop's life; its clock gives the schedule.
  UpdaterLoop(const UpdateContext& context, UpdateSettings settings, RequestWait& waits,
              UpdaterActions actions);

  /// One wait and what follows it. False once the loop is stopped.
  bool step();
  /// Steps until stopped (the wait says so, or the context's stop is
  /// requested); a failure inside a step is logged and the loop goes on.
  void run();

  std::chrono::steady_clock::time_point next_check() const { return next_check_; }
  std::chrono::steady_clock::duration wait() const { return wait_; }

 private:
  void tick();
  void answer(InstallRequest request);
  /// Notes how an installation of `pending` went, for the wait after a failure.
  void installed(const PendingUpdate& pending, bool done);
  void check();
  void look_at_pending();
  std::string effective_store();

  const UpdateContext& context_;
  UpdateSettings settings_;
  RequestWait& waits_;
  UpdaterActions actions_;
  std::chrono::steady_clock::time_point next_check_;
  std::chrono::steady_clock::duration wait_;
  std::string last_status_;
  /// After a failed installation the timer tries again only after a wait
  /// that grows while the failures go on; a request from the till does not
  /// wait for it.
  Backoff install_backoff_{kInstallRetry};
  std::optional<std::chrono::steady_clock::time_point> retry_at_;
  std::string retry_version_;
};

/// The fallback updater of a device without usable settings: checks 30 s
/// after start and then every 21600 s, and installs a ready update at once,
/// with no guard.
class FallbackLoop {
 public:
  /// `context` is borrowed for the loop's life.
  FallbackLoop(const UpdateContext& context, UpdateSettings settings, RequestWait& waits,
               UpdaterActions actions);
  /// One sleep, check and install. False once the loop is stopped.
  bool step();
  void run();

 private:
  const UpdateContext& context_;
  UpdateSettings settings_;
  RequestWait& waits_;
  UpdaterActions actions_;
  bool first_ = true;
};

/// `now` + `interval`, or the clock's last point when that is beyond it.
std::chrono::steady_clock::time_point saturating_add(std::chrono::steady_clock::time_point now,
                                                     std::chrono::duration<std::uint64_t> interval);

/// Installs a ready update with the context's http client, so that
/// stopping the shell also cancels the installer's server check. True when
/// the update is in place and the shell is relaunching.
using InstallPending =
    std::function<bool(const UpdateContext& context, const PendingUpdate& pending)>;

/// The default installer: logs once per version that the update waits for
/// the installer.
InstallPending waiting_installer();

/// A running updater thread with its own request queue, on a thread of the
/// shell's group. Stopping the group wakes its wait (the queue is stopped)
/// and cancels a running transfer (the stop token). The thread owns
/// everything it uses besides the queue and the UpdateContext it borrows.
class UpdaterThread {
 public:
  using Body = std::function<void(RequestQueue& queue, std::stop_token stop)>;
  /// Runs `body` on a new thread of `threads`. Ends the process when no
  /// thread can be started.
  static std::unique_ptr<UpdaterThread> start(Body body, ThreadGroup& threads);

  UpdaterThread(const UpdaterThread&) = delete;
  UpdaterThread& operator=(const UpdaterThread&) = delete;

  /// The sending end of the request queue.
  std::shared_ptr<RequestQueue> queue() const { return queue_; }

 private:
  UpdaterThread() = default;
  std::shared_ptr<RequestQueue> queue_ = std::make_shared<RequestQueue>();
};

/// Starts the updater thread with `settings` when updates are on and
/// stores its request queue in `control`; nothing (and `control` left
/// alone) when they are off. The thread asks the till service at `port`,
/// trusting the agent of the `accepted` generation, and installs with
/// `install`. `context` is borrowed until the thread has been joined. Ends
/// the process when no thread can be started.
std::unique_ptr<UpdaterThread> start_updater(Control& control, const UpdateContext& context,
                                             UpdateSettings settings, std::uint16_t port,
                                             AcceptedGeneration accepted, InstallPending install,
                                             ThreadGroup& threads);

/// Creates the log's directory (ignoring failure) and starts the fallback
/// updater thread with the built-in settings. `context` is borrowed until
/// the thread has been joined. Ends the process when no thread can be
/// started.
std::unique_ptr<UpdaterThread> start_fallback_updater(const UpdateContext& context,
                                                      InstallPending install, ThreadGroup& threads);

}  // namespace larko::updater
