#pragma once

#include <chrono>
#include <expected>
#include <memory>
#include <string>

#include "core/thread_group.h"
#include "shell/runtime_file.h"
#include "shell/sidecar.h"

namespace larko {

/// The outside world of the supervisor: the clock, sleeping and starting a
/// child, so the restart schedule can be checked without waiting.
class SupervisorEnv {
 public:
  virtual ~SupervisorEnv() = default;
  /// A monotonic clock.
  virtual std::chrono::steady_clock::time_point now() = 0;
  virtual void sleep(std::chrono::milliseconds duration) = 0;
  /// Starts the device agent; the error is the system's text for why it
  /// could not start.
  virtual std::expected<std::unique_ptr<AgentChild>, std::string> start(
      const AgentLaunch& launch) = 0;
};

/// Starts the device agent as `launch` describes: the Node.js runtime on the
/// agent program with "--config" and the runtime file, the shell's own
/// environment plus LARKO_SHELL_KEY, standard input a pipe the returned child
/// holds, standard output and error appended to the log. The shell keeps no
/// descriptor of the log once the child runs.
std::expected<std::unique_ptr<AgentChild>, std::string> start_agent(const AgentLaunch& launch);

/// The real clock, start_agent, and sleeps that end early when `stop` is
/// asked for.
class RealSupervisorEnv : public SupervisorEnv {
 public:
  explicit RealSupervisorEnv(const StopSignal& stop) : stop_(stop) {}
  std::chrono::steady_clock::time_point now() override;
  void sleep(std::chrono::milliseconds duration) override;
  std::expected<std::unique_ptr<AgentChild>, std::string> start(const AgentLaunch& launch) override;

 private:
  const StopSignal& stop_;
};

/// The supervision loop: starts the agent, watches it every 500 ms, starts
/// it again after 1, 2, 4, 8, 16, 30, 30, … s (back to 1 s after an attempt
/// that lasted over a minute), and appends "[shell] cannot start agent: …"
/// to the log when a start fails. Returns only once `sidecar.stopping` is set.
void run_supervisor(Sidecar& sidecar, const AgentLaunch& launch, SupervisorEnv& env);

/// Runs the supervision loop on a thread of `threads` with the real
/// environment and returns at once. The thread shares ownership of the
/// sidecar and owns its copy of `launch`; it ends after `Sidecar::stop` and
/// the group's stop, which cuts its sleeps short. Fails only when the thread
/// cannot be started.
std::expected<void, std::string> start_supervisor(std::shared_ptr<Sidecar> sidecar,
                                                  AgentLaunch launch, ThreadGroup& threads);

}  // namespace larko
