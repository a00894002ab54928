#include "core/keeper.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/files.h"
#include "core/keeper_channel.h"
#include "core/log_line.h"
#include "core/rotating_log.h"

namespace larko {

ShellEnd read_shell_end(int wait_status, bool stopping) {
  if (WIFEXITED(wait_status)) {
    const int status = WEXITSTATUS(wait_status);
    if (status == 0) return {"it ended", false};
    return {"exit status " + std::to_string(status), !stopping};
  }
  if (WIFSIGNALED(wait_status)) {
    const int signal = WTERMSIG(wait_status);
    const char* name = ::strsignal(signal);
    std::string reason = "killed by signal " + std::to_string(signal);
    if (name) reason += std::string(" (") + name + ")";
    const bool asked = signal == SIGTERM || signal == SIGINT || signal == SIGHUP;
    return {reason, !asked && !stopping};
  }
  return {"ended in an unknown way", !stopping};
}

std::string restart_line(const ShellEnd& end) {
  return "[shell] the till app ended unexpectedly (" + end.reason + "): starting it again";
}

std::string exit_line(std::uint64_t unix_seconds, const ShellEnd& end) {
  return "[exit " + std::to_string(unix_seconds) + "] " + end.reason + "\n";
}

std::string relaunch_reason(const ShellEnd& end, const RelaunchRequest& request) {
  std::string reason = end.reason + ": relaunching " + request.program;
  if (request.watch) reason += " on trial, else " + request.watch->fallback;
  return reason;
}

std::string fallback_reason(const ShellEnd& end, const RelaunchWatch& watch) {
  return end.reason + " before the new version was confirmed: starting " + watch.fallback;
}

namespace {

// The keeper's status for a shell that ended for good.
int final_status(int wait_status) {
  if (WIFEXITED(wait_status)) return WEXITSTATUS(wait_status);
  return WIFSIGNALED(wait_status) ? 128 + WTERMSIG(wait_status) : 1;
}

}  // namespace

std::optional<int> keep_shell(KeeperEnv& env, Clock& clock, std::stop_token stop) {
  Backoff backoff(kShellRestart);
  // What runs as the shell: a fork of this process, or a program a relaunch
  // named (watched while its trial is open).
  std::optional<RelaunchRequest> program;
  for (;;) {
    const auto started = clock.now();
    int status = 0;
    if (program) {
      status = env.run_program(program->program);
    } else if (const std::optional<int> shell = env.run_shell()) {
      status = *shell;
    } else {
      return std::nullopt;  // this is the shell
    }
    const bool stopping = env.stopping() || stop.stop_requested();
    ShellEnd end = read_shell_end(status, stopping);
    auto asked = env.take_request();
    if (!asked) {
      env.log("[shell] the till app's relaunch request is ignored: " + asked.error());
      asked = std::nullopt;
    }
    if (stopping) {
      env.log_exit(end);
      return final_status(status);
    }
    if (program && program->watch) {
      const RelaunchWatch watch = *program->watch;
      if (!env.exists(watch.confirmed)) {
        // The new version did not come up: the previous one takes over here.
        env.log_exit({fallback_reason(end, watch), false});
        const auto became = env.exec(watch.fallback);
        if (became) return 0;
        env.log("[shell] the previous version cannot be started (" + became.error() +
                "): starting the till app again");
        // A fork of this process is the shell then: this keeper's own
        // version, the one that asked for the relaunch.
        program.reset();
        continue;
      }
      program->watch.reset();  // confirmed: kept like any shell from now on
    }
    if (*asked) {
      const RelaunchRequest request = std::move(**asked);
      env.log_exit({relaunch_reason(end, request), false});
      if (request.watch) {
        program = request;
        continue;
      }
      const auto became = env.exec(request.program);
      if (became) return 0;
      env.log("[shell] " + request.program + " cannot be started (" + became.error() +
              "): starting the till app again");
      continue;  // the same shell as before
    }
    env.log_exit(end);
    if (!end.restart) return final_status(status);
    env.log(restart_line(end));
    if (!clock.sleep_for(backoff.after_attempt(clock.now() - started), stop) || env.stopping())
      return final_status(status);
  }
}

namespace {

// The keeper's state that its signal handlers reach: the shell's process
// id and whether the keeper was asked to end. A signal handler has nothing
// else to reach them by.
volatile sig_atomic_t g_shell_pid = 0;
volatile sig_atomic_t g_stopping = 0;

void pass_on(int signal) {
  g_stopping = 1;
  const pid_t shell = g_shell_pid;
  if (shell > 0) ::kill(shell, signal);
}

constexpr int kPassedOn[] = {SIGTERM, SIGINT, SIGHUP};
// The keeper's own name in the process table, so that it is told from the
// shell beside it (the shell keeps the program's name).
constexpr char kKeeperName[] = "larko-keeper";

// Real time, and sleeps that a signal the keeper is to pass on ends at once
// (a stop token cannot be requested from a signal handler).
class KeeperClock final : public Clock {
 public:
  time_point now() override { return std::chrono::steady_clock::now(); }
  std::chrono::system_clock::time_point wall_now() override {
    return std::chrono::system_clock::now();
  }
  bool sleep_for(std::chrono::milliseconds duration, std::stop_token) override {
    const auto end = now() + duration;
    while (!g_stopping) {
      const auto left = end - now();
      if (left <= left.zero()) return true;
      const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(left);
      timespec wait{static_cast<time_t>(seconds.count()),
                    static_cast<long>((left - seconds).count() % 1000000000)};
      ::nanosleep(&wait, nullptr);  // a signal ends it early
    }
    return false;
  }
};

class ProcessKeeperEnv final : public KeeperEnv {
 public:
  ProcessKeeperEnv(std::optional<std::filesystem::path> exits_log,
                   std::function<std::filesystem::path()> shell_log)
      : exits_log_(std::move(exits_log)), shell_log_(std::move(shell_log)), keeper_(::getpid()) {
    ::prctl(PR_GET_NAME, shell_name_, 0, 0, 0);
  }

  std::optional<int> run_shell() override {
    const pid_t pid = start_child();
    if (pid < 0) {
      // No second process: this one becomes the shell, unkept.
      write_diagnostic("[shell] the till app cannot be kept running: " + system_error_text(errno));
      ::prctl(PR_SET_NAME, shell_name_, 0, 0, 0);
      return std::nullopt;
    }
    if (pid == 0) {
      (void)channel_.release();  // the shell's from now on
      return std::nullopt;
    }
    return wait_for(pid);
  }

  int run_program(const std::string& program) override {
    const pid_t pid = start_child();
    if (pid < 0) {
      write_diagnostic("[shell] " + program + " cannot be started: " + system_error_text(errno));
      return 127 << 8;
    }
    if (pid == 0) {
      // The program keeps the channel: it is the shell, not a keeper of its own.
      if (channel_) hand_on_keeper_channel(channel_.get());
      char* args[] = {const_cast<char*>(program.c_str()), nullptr};
      ::execv(program.c_str(), args);
      write_diagnostic("[shell] " + program + " cannot be started: " + system_error_text(errno));
      ::_exit(127);
    }
    return wait_for(pid);
  }

  std::expected<std::optional<RelaunchRequest>, std::string> take_request() override {
    if (!request_end_) return std::nullopt;
    auto request = read_relaunch_request(request_end_.get());
    request_end_.reset();
    return request;
  }

  bool exists(const std::string& path) override {
    std::error_code error;
    return std::filesystem::exists(path, error);
  }

  std::expected<void, std::string> exec(const std::string& program) override {
    if (g_stopping) return std::unexpected(std::string("the keeper is stopping"));
    char* args[] = {const_cast<char*>(program.c_str()), nullptr};
    ::execv(program.c_str(), args);
    return std::unexpected(system_error_text(errno));
  }

  bool stopping() override { return g_stopping != 0; }
  void log(const std::string& line) override {
    write_diagnostic(line);
    // The shell's own log, as the shell writes it: under autostart nobody
    // reads standard error.
    if (shell_log_) RotatingLog(shell_log_()).append(line + "\n");
  }
  void log_exit(const ShellEnd& end) override {
    if (exits_log_) append_log(*exits_log_, exit_line(unix_seconds(), end));
  }

 private:
  // Forks the next shell with a fresh channel: gives 0 in the child, which
  // holds the write end named in its environment, and the child's id (or
  // -1) here, which keeps the read end.
  pid_t start_child() {
    request_end_.reset();
    channel_.reset();
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) == 0) {
      request_end_.reset(ends[0]);
      channel_.reset(ends[1]);
      ::fcntl(ends[0], F_SETFL, ::fcntl(ends[0], F_GETFL) | O_NONBLOCK);
    } else {
      // The shell relaunches by itself then, as without a keeper.
      write_diagnostic("[shell] the till app gets no channel to its keeper: " +
                       system_error_text(errno));
    }
    // Named before the fork: the shell, not its keeper, goes by the
    // program's name from the start.
    ::prctl(PR_SET_NAME, kKeeperName, 0, 0, 0);
    const pid_t pid = ::fork();
    if (pid < 0) {
      const int error = errno;  // for the caller's message
      request_end_.reset();
      channel_.reset();
      errno = error;
      return pid;
    }
    if (pid == 0) {
      // The shell: signals and name as they were before the keeper took them.
      for (int signal : kPassedOn) ::signal(signal, SIG_DFL);
      ::prctl(PR_SET_NAME, shell_name_, 0, 0, 0);
      // A keeper killed outright (by whoever started it, a WebDriver
      // session's end among them) takes its shell along, as a stop would:
      // else the shell would stay without its keeper, and hold the
      // single instance against the next start.
      ::prctl(PR_SET_PDEATHSIG, SIGTERM, 0, 0, 0);
      if (::getppid() != keeper_) ::raise(SIGTERM);
      request_end_.reset();
      // Named for this child alone; the shell takes it at its start.
      if (channel_) ::setenv(kKeeperChannelVariable, std::to_string(channel_.get()).c_str(), 1);
      return 0;
    }
    channel_.reset();
    return pid;
  }

  int wait_for(pid_t pid) {
    g_shell_pid = pid;
    // A signal that came before the shell's id was known is passed on now.
    if (g_stopping) ::kill(pid, SIGTERM);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
      if (errno != EINTR) {
        status = 0;
        break;
      }
    }
    g_shell_pid = 0;
    return status;
  }

  std::optional<std::filesystem::path> exits_log_;
  std::function<std::filesystem::path()> shell_log_;
  pid_t keeper_;
  char shell_name_[17] = {};
  UniqueFd request_end_;  // the keeper's end of the current shell's channel
  UniqueFd channel_;      // the shell's end, until the fork
};

}  // namespace

std::optional<int> run_keeper(const std::optional<std::filesystem::path>& exits_log,
                              std::function<std::filesystem::path()> shell_log) {
  struct sigaction action {};
  action.sa_handler = pass_on;
  sigemptyset(&action.sa_mask);
  for (int signal : kPassedOn) ::sigaction(signal, &action, nullptr);
  ProcessKeeperEnv env(exits_log, std::move(shell_log));
  KeeperClock clock;
  return keep_shell(env, clock);
}

}  // namespace larko
