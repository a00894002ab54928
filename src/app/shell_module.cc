#include "app/shell_module.h"

#include <dlfcn.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "core/config.h"
#include "core/env.h"
#include "core/fatal.h"
#include "core/files.h"
#include "core/keeper.h"
#include "core/keeper_channel.h"
#include "core/log_line.h"
#include "core/xdg.h"
#include "updater/settings.h"
#include "updater/trial.h"
#include "updater/updater.h"

namespace larko {
namespace {

// Where the keeper notes each end of the shell: beside the device folders.
std::optional<std::filesystem::path> exits_log_path() {
  const ProcessEnvironment env;
  const Machine machine{env, "/"};
  const std::filesystem::path root = data_root(machine, config_path(machine));
  if (root.empty()) return std::nullopt;
  return root / "shell-exits.log";
}

updater::TrialStart settle_update_trial() {
  const ProcessEnvironment env;
  const Machine machine{env, "/"};
  updater::TrialStart start =
      updater::settle_trial(updater::updates_dir(env), updater::running_version(), unix_seconds(),
                            update_log_path(machine, load_config(machine)));
  if (start.kind != updater::TrialStart::Kind::kRolledBack) return start;
  write_diagnostic("[shell] " + start.message);
  // The image runs the previous version again; a relaunch must start it.
  if (env.get_non_empty("APPIMAGE")) ::setenv("APPIMAGE", start.image.c_str(), 1);
  if (start.restart) {
    // This process is the version rolled back: the restored image takes
    // over, as the same keeper's child (a keeper in this process would be
    // one keeper in another).
    if (const std::optional<int> channel = named_keeper_channel()) hand_on_keeper_channel(*channel);
    char* args[] = {const_cast<char*>(start.image.c_str()), nullptr};
    ::execv(start.image.c_str(), args);
    fatal("cannot start the previous version " + start.image + ": " + system_error_text(errno));
  }
  return start;
}

}  // namespace

int run_shell_module(int argc, char** argv) {
  // Without a home folder the shell would have to keep its settings in a
  // shared folder, where another user could plant them: it does not start.
  if (auto home = require_home(ProcessEnvironment()); !home) fatal(home.error());
  // This process keeps the shell running: the shell is its child, started
  // again after a crash. Nothing of the shell runs here yet, no thread
  // above all.
  auto shell_log = [] {
    const ProcessEnvironment env;
    const Machine machine{env, "/"};
    return shell_log_path(machine, load_config(machine));
  };
  // A keeper's child already (a program its keeper started after a
  // relaunch, or an image a rollback put in place of the shell): this
  // process is the shell, under that keeper, not a keeper of its own.
  if (!named_keeper_channel()) {
    ::unsetenv(kKeeperChannelVariable);  // a stale name is no channel
    if (const std::optional<int> kept = run_keeper(exits_log_path(), shell_log)) return *kept;
  }
  // A new version on trial is counted, or rolled back, before anything else
  // of it runs: a release that fails in the window toolkit or its own module
  // must not keep the till down. A shell on trial holds the lock for its life.
  const updater::TrialStart trial = settle_update_trial();
  std::error_code error;
  std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) fatal("error while building larko shell: " + error.message());
  const std::string path = (exe.parent_path() / LARKO_SHELL_MODULE).string();
  void* module = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!module) fatal(std::string("error while building larko shell: ") + ::dlerror());
  auto entry = reinterpret_cast<int (*)(int, char**)>(::dlsym(module, LARKO_SHELL_ENTRY));
  if (!entry) fatal(std::string("error while building larko shell: ") + ::dlerror());
  return entry(argc, argv);
}

}  // namespace larko
