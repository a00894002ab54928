#include "shell/relaunch.h"

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "core/clock.h"
#include "core/log_line.h"

namespace larko {

std::optional<std::string> running_executable() {
  std::error_code error;
  std::string path = std::filesystem::read_symlink("/proc/self/exe", error).string();
  if (error || path.empty()) return std::nullopt;
  constexpr std::string_view deleted = " (deleted)";
  if (path.ends_with(deleted)) path.resize(path.size() - deleted.size());
  return path;
}

std::string relaunch_script(long pid) {
  // `kill -0` sends no signal, it only tests whether the pid can be reached. `exec` lets the
  // program take the place of the waiting `sh`.
  return "while kill -0 " + std::to_string(pid) +
         " 2>/dev/null; do sleep 0.2; done; sleep 0.5; exec \"$0\"";
}

std::string relaunch_watch_script(long pid) {
  // A child that ended stays a zombie until waited for, and kill -0 still
  // reaches a zombie: its state tells.
  return "alive() { [ -e /proc/$1 ] && ! grep -q '^State:.Z' /proc/$1/status 2>/dev/null; }; "
         "while kill -0 " +
         std::to_string(pid) +
         " 2>/dev/null; do sleep 0.2; done; sleep 0.5; "
         "\"$0\" & child=$!; "
         "while alive $child; do [ -e \"$1\" ] && exit 0; sleep 0.5; done; "
         "[ -e \"$1\" ] || exec \"$2\"";
}

void relaunch(AppLifecycle& app, const Environment& env, const Spawner& spawner,
              KeeperChannel& keeper, const std::optional<std::string>& executable,
              const std::optional<RelaunchWatch>& watch) {
  std::optional<std::string> program = env.get_non_empty("APPIMAGE");
  if (!program) program = executable;
  if (!program) {
    app.restart();
    return;
  }
  if (keeper.present()) {
    // The keeper starts it once this process has ended, in the same
    // process tree: nothing here waits or polls for the end.
    auto asked = keeper.ask({*program, watch});
    if (asked) {
      app.exit(0);
      return;
    }
    write_diagnostic("[shell] the keeper cannot be asked to relaunch the till app (" +
                     asked.error() + "): it relaunches by itself");
  }
  const long pid = static_cast<long>(::getpid());
  std::vector<std::string> args = {"sh", "-c", relaunch_script(pid), *program};
  if (watch)
    args = {"sh", "-c", relaunch_watch_script(pid), *program, watch->confirmed, watch->fallback};
  for (const char* starter : {"setsid", "env"}) {
    SpawnOptions options;
    options.program = starter;
    options.args = args;
    options.in = options.out = options.err = Stdio::null();
    // Not waited for: it outlives this process by design.
    if (auto child = spawner(options)) {
      app.exit(0);
      return;
    }
  }
  app.restart();
}

}  // namespace larko

namespace larko {

void relaunch_soon(AppLifecycle& app, const Environment& env, KeeperChannel& keeper,
                   ThreadGroup& threads) {
  (void)threads.start("relaunch", [&app, &env, &keeper](std::stop_token stop) {
    SystemClock clock;
    if (clock.sleep_for(std::chrono::milliseconds(400), stop))
      relaunch(app, env, spawn, keeper, running_executable());
  });
}

}  // namespace larko
