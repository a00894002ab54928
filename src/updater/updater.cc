#include "updater/updater.h"

#include <exception>
#include <system_error>

#include "core/build_version.h"
#include "core/fatal.h"
#include "core/files.h"
#include "updater/check.h"
#include "updater/failure.h"
#include "updater/http.h"
#include "updater/version.h"

namespace larko::updater {
namespace {

using namespace std::chrono_literals;

// Applies up to the first timeout; from then on the loop wakes every kTickInterval, so a due check
// can start up to about a minute late.
constexpr auto kFirstCheckDelay = 120s;
constexpr auto kTickInterval = 60s;
constexpr auto kFallbackFirstDelay = 30s;
constexpr auto kFallbackInterval = 21600s;

// The error_code overload does not throw: a path that cannot be examined counts as absent, and the
// callers then drop its pending record.
bool file_exists(const std::string& path) {
  std::error_code error;
  return std::filesystem::exists(path, error);
}

UpdaterActions real_actions(const UpdateContext& context, std::uint16_t port,
                            AcceptedGeneration accepted, InstallPending install) {
  UpdaterActions actions;
  // A till that was not installed as an image learns of new releases and
  // says so once a version, but leaves them to the system's package manager.
  PackageRelease announce =
      [&context, announced = std::make_shared<std::string>()](std::string_view version) {
        if (*announced == version) return;
        log_update(context.log, std::string(version) + " is offered; " + kPackageManagerUpdates);
        *announced = version;
      };
  actions.check = [&context, announce = std::move(announce)](
                      const UpdateSettings& settings) -> std::expected<void, std::string> {
    auto checked = check_and_download(context, settings, announce);
    if (!checked) return std::unexpected(checked.error());
    return {};
  };
  actions.status = [port, accepted = std::move(accepted)]() -> std::optional<Json> {
    if (!accepted) return std::nullopt;
    return exchange_status(port, accepted);
  };
  actions.install = [install = std::move(install), &context](const PendingUpdate& pending) {
    return install(context, pending);
  };
  return actions;
}

}  // namespace

std::string running_version() {
  const std::string_view version = build_version();
  return version.empty() ? "0.0.0" : std::string(version);
}

// The interval is unsigned 64-bit, so a huge setting would overflow a plain addition and put the
// next check in the past.
std::chrono::steady_clock::time_point saturating_add(
    std::chrono::steady_clock::time_point now, std::chrono::duration<std::uint64_t> interval) {
  using Clock = std::chrono::steady_clock;
  const auto room =
      std::chrono::duration_cast<std::chrono::seconds>(Clock::time_point::max() - now);
  // Compared as unsigned, after ruling out a negative room, so an interval that passes also fits
  // the signed cast below. With 100 s of room, an interval of 99 is added and one of 100 gives the
  // last point.
  if (room.count() < 0 || interval.count() >= static_cast<std::uint64_t>(room.count()))
    return Clock::time_point::max();
  return now + std::chrono::seconds(static_cast<std::int64_t>(interval.count()));
}

// ---- The updater thread -------------------------------------------------------

UpdaterLoop::UpdaterLoop(const UpdateContext& context, UpdateSettings settings, RequestWait& waits,
                         UpdaterActions actions)
    : context_(context),
      settings_(std::move(settings)),
      waits_(waits),
      actions_(std::move(actions)),
      next_check_(context.clock.now()),
      wait_(kFirstCheckDelay) {}

// A request leaves wait_ as it is, so the next wait starts over at full length: asked 100 s after
// start, the first check comes no sooner than 220 s after start.
bool UpdaterLoop::step() {
  RequestQueue::Wake woke = waits_.wait(wait_);
  switch (woke.kind) {
    case RequestQueue::Wake::Kind::kStopped:
      return false;
    case RequestQueue::Wake::Kind::kRequest:
      // The same wait again, counted afresh.
      answer(std::move(*woke.request));
      return true;
    case RequestQueue::Wake::Kind::kTimeout:
      tick();
      wait_ = kTickInterval;
      return true;
  }
  return true;
}

void UpdaterLoop::tick() {
  if (context_.clock.now() >= next_check_) {
    check();
    next_check_ = saturating_add(context_.clock.now(), settings_.interval);
  }
  look_at_pending();
}

// Each way through sets the request's value once, so the command waiting on it gets either the
// version or a reason.
void UpdaterLoop::answer(InstallRequest request) {
  std::optional<PendingUpdate> pending = pending_ready(context_.updates, context_.running_version);
  if (!pending) {
    request.set_value(std::unexpected(std::string("no update is waiting")));
    return;
  }
  // Someone at the till asked: open orders and the hour do not matter.
  std::optional<Json> status = actions_.status();
  // Without a status the guard still runs, on an empty reading, and decides for itself whether to
  // refuse.
  if (auto refused = update_guard_on_request(status ? read_guard(*status) : std::nullopt)) {
    request.set_value(std::unexpected(*refused));
    return;
  }
  // The answer goes before the installation, which ends this process when it
  // succeeds; a command that stopped waiting drops it.
  request.set_value(pending->version);
  log_update(context_.log, pending->version + " installing now (asked on the till)");
  // Asked for at the till, it tries whatever the wait after a failure.
  installed(*pending, actions_.install(*pending));
}

void UpdaterLoop::installed(const PendingUpdate& pending, bool done) {
  if (done) {
    install_backoff_.reset();
    retry_at_.reset();
    return;
  }
  if (retry_version_ != pending.version) install_backoff_.reset();
  retry_version_ = pending.version;
  const auto now = context_.clock.now();
  retry_at_ = now + install_backoff_.next(now);
}

void UpdaterLoop::check() {
  UpdateSettings settings = settings_;
  settings.store = effective_store();
  if (auto checked = actions_.check(settings); !checked)
    log_update(context_.log, "check failed: " + checked.error());
}

std::string UpdaterLoop::effective_store() {
  const std::string& store = settings_.store;
  if (!store.empty() && store != "pending") return store;
  if (std::optional<Json> answer = actions_.status()) {
    if (auto known = status_store(*answer)) return *known;
  }
  return store;
}

void UpdaterLoop::look_at_pending() {
  std::optional<PendingUpdate> pending = read_pending(context_.updates);
  if (!pending) return;
  if (!loosely_newer(pending->version, context_.running_version) || !file_exists(pending->file)) {
    remove_pending(context_.updates);
    return;
  }
  // After a failed installation of this version, not again before its time.
  if (retry_at_ && retry_version_ == pending->version && context_.clock.now() < *retry_at_) return;
  std::optional<Json> answer = actions_.status();
  GuardReading reading = answer ? read_guard(*answer) : std::nullopt;
  std::optional<std::string> waiting = update_guard(reading, settings_);
  if (!waiting) {
    installed(*pending, actions_.install(*pending));
    return;
  }
  if (*waiting != last_status_) {
    log_update(context_.log, pending->version + " ready: " + *waiting);
    last_status_ = *waiting;
  }
}

void UpdaterLoop::run() {
  while (!context_.stop.stop_requested()) {
    try {
      if (!step()) return;
    } catch (const std::exception& error) {
      log_update(context_.log, std::string("check failed: ") + error.what());
      wait_ = kTickInterval;
    }
  }
}

// ---- The fallback updater ----------------------------------------------------------

FallbackLoop::FallbackLoop(const UpdateContext& context, UpdateSettings settings,
                           RequestWait& waits, UpdaterActions actions)
    : context_(context),
      settings_(std::move(settings)),
      waits_(waits),
      actions_(std::move(actions)) {}

bool FallbackLoop::step() {
  RequestQueue::Wake woke = waits_.wait(first_ ? kFallbackFirstDelay : kFallbackInterval);
  if (woke.kind == RequestQueue::Wake::Kind::kStopped) return false;
  if (woke.kind == RequestQueue::Wake::Kind::kRequest) {
    // Nothing sends here: the commands have no way to the fallback updater.
    woke.request->set_value(std::unexpected(std::string("updates are off on this till")));
    return true;
  }
  first_ = false;
  if (auto checked = actions_.check(settings_); !checked)
    log_update(context_.log, "stable channel check failed: " + checked.error());
  std::optional<PendingUpdate> pending = read_pending(context_.updates);
  if (!pending) return true;
  if (loosely_newer(pending->version, context_.running_version) && file_exists(pending->file))
    actions_.install(*pending);  // no guard: nobody may be at this till
  else
    remove_pending(context_.updates);
  return true;
}

void FallbackLoop::run() {
  while (!context_.stop.stop_requested()) {
    try {
      if (!step()) return;
    } catch (const std::exception& error) {
      log_update(context_.log, std::string("stable channel check failed: ") + error.what());
    }
  }
}

// ---- Threads ---------------------------------------------------------------

std::unique_ptr<UpdaterThread> UpdaterThread::start(Body body, ThreadGroup& threads) {
  std::unique_ptr<UpdaterThread> thread(new UpdaterThread());
  // The queue is stopped with the group, which wakes the loop's wait.
  auto started = threads.start("updater", [queue = thread->queue_, body = std::move(body)](
                                   std::stop_token stop) {
    std::stop_callback stop_queue(stop, [&queue] { queue->stop(); });
    body(*queue, stop);
  });
  if (!started) fatal("cannot start the updater thread: " + started.error());
  return thread;
}

InstallPending waiting_installer() {
  auto logged = std::make_shared<std::string>();
  return [logged](const UpdateContext& context, const PendingUpdate& pending) {
    if (*logged == pending.version) return false;
    log_update(context.log, pending.version + " ready: waiting for the installer");
    *logged = pending.version;
    return false;
  };
}

std::unique_ptr<UpdaterThread> start_updater(Control& control, const UpdateContext& context,
                                             UpdateSettings settings, std::uint16_t port,
                                             AcceptedGeneration accepted, InstallPending install,
                                             ThreadGroup& threads) {
  if (!settings.enabled) return nullptr;
  auto thread = UpdaterThread::start(
      [&context, settings = std::move(settings), port, accepted = std::move(accepted),
       install = std::move(install)](RequestQueue& queue, std::stop_token) {
        QueueWait waits(queue);
        // Only to delete a failure record that no longer matters.
        (void)read_last_failure(context.updates, context.running_version);
        UpdaterLoop loop(context, settings, waits, real_actions(context, port, accepted, install));
        loop.run();
      },
      threads);
  control.set_sender(thread->queue());
  return thread;
}

std::unique_ptr<UpdaterThread> start_fallback_updater(const UpdateContext& context,
                                                      InstallPending install,
                                                      ThreadGroup& threads) {
  (void)create_dir_all(context.log.parent_path());
  return UpdaterThread::start(
      [&context, install = std::move(install)](RequestQueue& queue, std::stop_token) {
        QueueWait waits(queue);
        // The fallback updater never asks the till service for anything.
        FallbackLoop loop(context, fallback_settings(), waits,
                          real_actions(context, 0, nullptr, install));
        loop.run();
      },
      threads);
}

}  // namespace larko::updater
