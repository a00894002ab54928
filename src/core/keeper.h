#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>

#include "core/backoff.h"
#include "core/clock.h"

namespace larko {

/// The waits before the keeper starts the shell again: 1 s, doubling to 30 s
/// while ends follow each other within a minute.
inline constexpr Backoff::Policy kShellRestart{std::chrono::seconds(1), std::chrono::seconds(30),
                                               std::chrono::seconds(60)};

/// How one run of the shell ended, as the keeper saw it.
struct ShellEnd {
  /// The text for the logs: "exit status 3", "killed by signal 11
  /// (Segmentation fault)", or "it ended" for the shell's own end.
  std::string reason;
  /// An abnormal end, after which the shell is started again.
  bool restart = false;
};

/// Reads the wait status of the shell. The shell's own ends (its window
/// closed, a relaunch, an update, a hand-over to the instance that runs
/// already) exit with status 0; so does nothing else. A stop asked of the
/// shell or its session (SIGTERM, SIGINT, SIGHUP) is no crash either, nor
/// is any end once `stopping` (the keeper itself was asked to end). Every
/// other end, a signal or a status, is abnormal.
ShellEnd read_shell_end(int wait_status, bool stopping);

/// The line the shell's log gets for each restart.
std::string restart_line(const ShellEnd& end);

/// The line "shell-exits.log" in the data root gets for each end, with
/// whole seconds since the Unix epoch: "[exit {seconds}] {reason}".
std::string exit_line(std::uint64_t unix_seconds, const ShellEnd& end);

/// What the keeper's loop needs from outside: running the shell once and
/// the logs. The real ones fork; tests script them.
class KeeperEnv {
 public:
  virtual ~KeeperEnv() = default;
  /// Runs the shell once and gives its wait status, or nothing in the
  /// child process, which is to go on and become the shell.
  virtual std::optional<int> run_shell() = 0;
  /// Whether the keeper was asked to end (its own SIGTERM, SIGINT, SIGHUP).
  virtual bool stopping() = 0;
  virtual void log_restart(const std::string& line) = 0;
  virtual void log_exit(const ShellEnd& end) = 0;
};

/// Keeps the shell running: starts it, and after an abnormal end starts it
/// again after the backoff. Gives nothing in the shell process itself (the
/// caller goes on to run the shell), else the keeper's exit status once the
/// shell ended for good: 0 for its own end, the shell's status or 128 plus
/// its signal otherwise.
std::optional<int> keep_shell(KeeperEnv& env, Clock& clock, std::stop_token stop = {});

/// The real keeper: the shell runs in a child process of this one, and
/// this process waits, passes a SIGTERM, SIGINT or SIGHUP on to the shell
/// and then ends with it, and logs each end to `exits_log` (when set) and
/// each restart to standard error and to the shell's log, wherever
/// `shell_log` says it is at that moment (setup may have made a device
/// folder meanwhile; an empty path is none). Gives nothing in the shell
/// process. To be called before any thread is started.
std::optional<int> run_keeper(const std::optional<std::filesystem::path>& exits_log,
                              std::function<std::filesystem::path()> shell_log);

}  // namespace larko
