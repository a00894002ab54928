#include "shell/supervisor.h"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <exception>
#include <thread>

#include "core/backoff.h"
#include "core/files.h"
#include "core/log_line.h"
#include "core/process.h"

namespace larko {
namespace {

using namespace std::chrono_literals;

constexpr auto kWatchInterval = 500ms;
// 1, 2, 4, 8, 16, 30, 30, … s; 1 s again after an attempt of over a minute.
constexpr Backoff::Policy kRestartBackoff{1s, 30s, 60s};
constexpr char kKeyVariable[] = "LARKO_SHELL_KEY";

/// The device agent as a child process of this shell.
class ProcessAgentChild final : public AgentChild {
 public:
  explicit ProcessAgentChild(Child child) : child_(std::move(child)) {}

  std::optional<bool> has_ended() override {
    // try_wait reaps the child, after which it reports nothing: remember.
    if (!ended_ && child_.try_wait()) ended_ = true;
    return ended_;
  }
  void close_input() override { child_.stdin_pipe().reset(); }
  // The Child handle reaps a killed child in the background once it goes
  // away, so no zombie is left behind.
  void kill() override { child_.kill(); }

 private:
  Child child_;
  bool ended_ = false;
};

std::vector<std::string> agent_environment(const std::string& key) {
  // A key inherited from whoever started the shell must not shadow ours.
  return edited_environment(current_environment(), {}, {{kKeyVariable, key}});
}

std::expected<std::unique_ptr<AgentChild>, std::string> start_guarded(AgentStarter& starter,
                                                                      const AgentLaunch& launch) {
  try {
    return starter.start(launch);
  } catch (const std::exception& error) {
    return std::unexpected(std::string(error.what()));
  }
}

}  // namespace

std::expected<std::unique_ptr<AgentChild>, std::string> start_agent(const AgentLaunch& launch) {
  std::expected<UniqueFd, FileError> log = open_append(launch.log);
  if (!log) return std::unexpected(log.error().text);
  UniqueFd out(::fcntl(log->get(), F_DUPFD_CLOEXEC, 0));
  if (!out) return std::unexpected(system_error_text(errno));

  SpawnOptions options;
  options.program = launch.node.string();
  options.args = {launch.agent_program.string(), "--config", launch.runtime_file.string()};
  options.env = agent_environment(launch.shell_key);
  options.in = Stdio::pipe();
  options.out = Stdio::from_fd(out.get());
  options.err = Stdio::from_fd(log->get());
  // A port another program holds stays that program's: the agent then
  // fails to bind it, as it says in its log, and the probe shows whose the
  // port is. Each start tries to take it again.
  if (launch.socket) {
    if (auto held = launch.socket->hold())
      options.listen_fd = *held;
    else
      write_diagnostic("[shell] port " + std::to_string(launch.socket->port()) +
                       " cannot be held for the till service: " + held.error());
  }
  std::expected<Child, std::string> child = spawn(options);
  // The log descriptors close here: the child has its own copies.
  if (!child) return std::unexpected(child.error());
  return std::make_unique<ProcessAgentChild>(std::move(*child));
}

std::expected<std::unique_ptr<AgentChild>, std::string> ProcessAgentStarter::start(
    const AgentLaunch& launch) {
  auto child = start_agent(launch);
  if (child && trace_) trace_->mark("agent spawned");
  return child;
}

void run_supervisor(Sidecar& sidecar, const AgentLaunch& launch, AgentStarter& starter,
                    Clock& clock, std::stop_token stop) {
  Backoff backoff(kRestartBackoff);
  if (sidecar.stopping()) return;
  for (;;) {
    const auto started = clock.now();
    auto child = start_guarded(starter, launch);
    if (!child) {
      append_log(launch.log, "[shell] cannot start agent: " + child.error() + "\n");
    } else {
      sidecar.started(std::move(*child));
      // A stop that ran after the last look at `stopping` but before the
      // child was stored found nothing to stop; this child must not outlive it.
      if (sidecar.stopping()) sidecar.stop();
      do {
        (void)clock.sleep_for(kWatchInterval, stop);
      } while (!sidecar.child_gone());
      sidecar.ended();
    }
    if (sidecar.stopping()) return;
    (void)clock.sleep_for(backoff.after_attempt(clock.now() - started), stop);
    if (sidecar.stopping()) return;
  }
}

std::expected<void, std::string> start_supervisor(std::shared_ptr<Sidecar> sidecar,
                                                  AgentLaunch launch, ThreadGroup& threads,
                                                  StartTrace* trace) {
  return threads.start(
      "supervisor", [sidecar = std::move(sidecar), launch = std::move(launch), trace](std::stop_token stop) {
        ProcessAgentStarter starter(trace);
        SystemClock clock;
        run_supervisor(*sidecar, launch, starter, clock, std::move(stop));
      });
}

}  // namespace larko
