#pragma once

#include <sys/types.h>

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>

#include "core/backoff.h"
#include "core/clock.h"
#include "core/relaunch_request.h"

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

/// What the keeper's loop needs from outside: running the shell once, a
/// program in its place, the shell's request and the logs. The real ones
/// fork and exec; tests script them.
class KeeperEnv {
 public:
  virtual ~KeeperEnv() = default;
  /// Runs the shell once and gives its wait status, or nothing in the
  /// child process, which is to go on and become the shell.
  virtual std::optional<int> run_shell() = 0;
  /// Runs `program` as the shell, a child with the channel to this keeper,
  /// and gives its wait status (exit status 127 when it cannot be started).
  virtual int run_program(const std::string& program) = 0;
  /// What the last run asked for before it ended: nothing, a relaunch, or
  /// why what it left is no request.
  virtual std::expected<std::optional<RelaunchRequest>, std::string> take_request() = 0;
  /// Whether the file at `path` exists (a trial's confirmation).
  virtual bool exists(const std::string& path) = 0;
  /// Becomes `program`, in place of this process (same process id). The
  /// real one comes back only with why it cannot; a fake that stands for
  /// success gives a value, and the loop ends there with 0 (this process
  /// would be the program now).
  virtual std::expected<void, std::string> exec(const std::string& program) = 0;
  /// Whether the keeper was asked to end (its own SIGTERM, SIGINT, SIGHUP).
  virtual bool stopping() = 0;
  /// A line for standard error and the shell's log.
  virtual void log(const std::string& line) = 0;
  virtual void log_exit(const ShellEnd& end) = 0;
};

/// Keeps the shell running: starts it, and after an abnormal end starts it
/// again after the backoff. A shell that asked for a relaunch before it
/// ended is followed by the program it named, through this same process:
/// without a trial watch this process becomes the program (an exec, the
/// same process id, so whoever started the keeper sees no end); with one,
/// the program runs as this process's child, and when it ends before its
/// confirmation exists this process becomes the fallback instead; once
/// confirmed it is kept like the shell. A stop of the keeper ends it with
/// its child whatever was asked. Gives nothing in the shell process itself
/// (the caller goes on to run the shell), else the keeper's exit status once
/// the shell ended for good: 0 for its own end, the shell's status or 128
/// plus its signal otherwise.
std::optional<int> keep_shell(KeeperEnv& env, Clock& clock, std::stop_token stop = {});

/// The reason "shell-exits.log" gets for an end followed by a relaunch:
/// "{end}: relaunching {program}", with " on trial, else {fallback}" for a
/// watched one.
std::string relaunch_reason(const ShellEnd& end, const RelaunchRequest& request);

/// The reason for a version on trial that ended before it was confirmed:
/// "{end} before the new version was confirmed: starting {fallback}".
std::string fallback_reason(const ShellEnd& end, const RelaunchWatch& watch);

/// The real keeper: the shell runs in a child process of this one, and
/// this process waits, passes a SIGTERM, SIGINT or SIGHUP on to the shell
/// and then ends with it, and logs each end to `exits_log` (when set) and
/// each restart to standard error and to the shell's log, wherever
/// `shell_log` says it is at that moment (setup may have made a device
/// folder meanwhile; an empty path is none). Each run gets a channel of
/// its own, a pipe whose write end the child finds named in
/// kKeeperChannelVariable. Gives nothing in the shell process. To be called
/// before any thread is started.
std::optional<int> run_keeper(const std::optional<std::filesystem::path>& exits_log,
                              std::function<std::filesystem::path()> shell_log);

}  // namespace larko
