#pragma once

#include <chrono>
#include <expected>
#include <memory>
#include <stop_token>
#include <string>

#include "core/clock.h"
#include "core/start_trace.h"
#include "core/thread_group.h"
#include "shell/runtime_file.h"
#include "shell/sidecar.h"

namespace larko {

/// Starts the device agent: the real one spawns the process, tests start
/// scripted children.
class AgentStarter {
 public:
  virtual ~AgentStarter() = default;
  /// The error is the system's text for why it could not start.
  virtual std::expected<std::unique_ptr<AgentChild>, std::string> start(
      const AgentLaunch& launch) = 0;
};

/// Starts the device agent as `launch` describes: the Node.js runtime on the
/// agent program with "--config" and the runtime file, the shell's own
/// environment plus LARKO_SHELL_KEY, standard input a pipe the returned child
/// holds, standard output and error appended to the log. The shell keeps no
/// descriptor of the log once the child runs.
std::expected<std::unique_ptr<AgentChild>, std::string> start_agent(const AgentLaunch& launch);

/// start_agent; notes the first start on `trace` when given one, which
/// must outlive it.
class ProcessAgentStarter final : public AgentStarter {
 public:
  explicit ProcessAgentStarter(StartTrace* trace = nullptr) : trace_(trace) {}
  std::expected<std::unique_ptr<AgentChild>, std::string> start(const AgentLaunch& launch) override;

 private:
  StartTrace* trace_;
};

/// The supervision loop: starts the agent, watches it every 500 ms, starts
/// it again after 1, 2, 4, 8, 16, 30, 30, … s (back to 1 s after an attempt
/// that lasted over a minute), and appends "[shell] cannot start agent: …"
/// to the log when a start fails. Returns only once the sidecar is stopping;
/// its sleeps on `clock` end early when `stop` is requested.
void run_supervisor(Sidecar& sidecar, const AgentLaunch& launch, AgentStarter& starter,
                    Clock& clock, std::stop_token stop = {});

/// Runs the supervision loop on a thread of `threads` with the real
/// environment and returns at once. The thread shares ownership of the
/// sidecar and owns its copy of `launch`; it ends after `Sidecar::stop` and
/// the group's stop, which cuts its sleeps short. `trace`, when given, must
/// outlive the group's threads. Fails only when the thread cannot be started.
std::expected<void, std::string> start_supervisor(std::shared_ptr<Sidecar> sidecar,
                                                  AgentLaunch launch, ThreadGroup& threads,
                                                  StartTrace* trace = nullptr);

}  // namespace larko
