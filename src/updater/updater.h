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
#include "updater/control.h"
#include "updater/guard.h"
#include "updater/http.h"
#include "updater/records.h"
#include "updater/settings.h"

namespace larko::updater {

/// This build's version, "0.0.0" when it was built without one.
std::string running_version();

/// Where the updater loops wait: for an install request, the stop, or the
/// end of `timeout`. Time itself comes from the loop's Clock.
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

/// What both loops work with.
struct UpdaterContext {
  UpdateSettings settings;
  std::string running_version;
  std::filesystem::path log;      ///< the update log
  std::filesystem::path updates;  ///< the updates directory
  /// False for a till installed some other way than as an application
  /// image: it checks, but its package manager installs.
  bool downloads = true;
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
  UpdaterLoop(UpdaterContext context, Clock& clock, RequestWait& waits, UpdaterActions actions);

  /// One wait and what follows it. False once the loop is stopped.
  bool step();
  /// Steps until stopped; a failure inside a step is logged and the loop goes on.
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

  UpdaterContext context_;
  Clock& clock_;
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
  FallbackLoop(UpdaterContext context, RequestWait& waits, UpdaterActions actions);
  /// One sleep, check and install. False once the loop is stopped.
  bool step();
  void run();

 private:
  UpdaterContext context_;
  RequestWait& waits_;
  UpdaterActions actions_;
  bool first_ = true;
};

/// `now` + `interval`, or the clock's last point when that is beyond it.
std::chrono::steady_clock::time_point saturating_add(std::chrono::steady_clock::time_point now,
                                                     std::chrono::duration<std::uint64_t> interval);

/// Installs a ready update over the updater thread's http client, so that
/// stopping the thread also cancels the installer's server check. The
/// installer plugs in here; until then the default records that the update
/// waits for it.
/// True when the update is in place and the shell is relaunching.
using InstallPending = std::function<bool(const PendingUpdate&, const std::filesystem::path& log,
                                          HttpClient& http)>;

/// The default installer: logs once per version that the update waits for
/// the installer.
InstallPending waiting_installer();

/// What the start-up sequence hands to the updater thread.
struct UpdaterInputs {
  UpdateSettings settings;
  std::uint16_t port = 0;
  std::filesystem::path log;
  /// Stops the device agent before a relaunch after an installation.
  std::function<void()> stop_agent;
  /// The device agent's accepted generation, for the guard.
  AcceptedGeneration accepted;
  /// False when the till was not installed as an application image.
  bool downloads = true;
  InstallPending install = waiting_installer();
};

/// What the start-up sequence hands to the fallback updater thread.
struct FallbackInputs {
  std::filesystem::path log;
  /// False when the till was not installed as an application image.
  bool downloads = true;
  InstallPending install = waiting_installer();
};

/// A running updater thread with its own request queue, on a thread of the
/// shell's group. Stopping the group wakes its wait (the queue is stopped)
/// and cancels a running transfer (the stop token). The thread owns
/// everything it uses besides the queue.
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

/// Starts the updater thread when updates are on and stores its request
/// queue in `control`; nothing (and `control` left alone) when they are
/// off. Ends the process when no thread can be started.
std::unique_ptr<UpdaterThread> start_updater(Control& control, UpdaterInputs inputs,
                                             ThreadGroup& threads);

/// Creates the log's directory (ignoring failure) and starts the fallback
/// updater thread with the built-in settings. Ends the process when no
/// thread can be started.
std::unique_ptr<UpdaterThread> start_fallback_updater(FallbackInputs inputs,
                                                      ThreadGroup& threads);

}  // namespace larko::updater
