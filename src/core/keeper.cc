#include "core/keeper.h"

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/files.h"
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

std::optional<int> keep_shell(KeeperEnv& env, Clock& clock, std::stop_token stop) {
  Backoff backoff(kShellRestart);
  for (;;) {
    const auto started = clock.now();
    const std::optional<int> status = env.run_shell();
    if (!status) return std::nullopt;  // this is the shell
    const ShellEnd end = read_shell_end(*status, env.stopping() || stop.stop_requested());
    env.log_exit(end);
    if (!end.restart) {
      if (WIFEXITED(*status)) return WEXITSTATUS(*status);
      return WIFSIGNALED(*status) ? 128 + WTERMSIG(*status) : 1;
    }
    env.log_restart(restart_line(end));
    if (!clock.sleep_for(backoff.after_attempt(clock.now() - started), stop) || env.stopping())
      return WIFSIGNALED(*status) ? 128 + WTERMSIG(*status) : WEXITSTATUS(*status);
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
    const pid_t pid = ::fork();
    if (pid < 0) {
      // No second process: this one becomes the shell, unkept.
      write_diagnostic("[shell] the till app cannot be kept running: " + system_error_text(errno));
      return std::nullopt;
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
      return std::nullopt;
    }
    ::prctl(PR_SET_NAME, kKeeperName, 0, 0, 0);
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
  bool stopping() override { return g_stopping != 0; }
  void log_restart(const std::string& line) override {
    write_diagnostic(line);
    // The shell's own log, as the shell writes it: under autostart nobody
    // reads standard error.
    if (shell_log_) RotatingLog(shell_log_()).append(line + "\n");
  }
  void log_exit(const ShellEnd& end) override {
    if (exits_log_) append_log(*exits_log_, exit_line(unix_seconds(), end));
  }

 private:
  std::optional<std::filesystem::path> exits_log_;
  std::function<std::filesystem::path()> shell_log_;
  pid_t keeper_;
  char shell_name_[17] = {};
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
