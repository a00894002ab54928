#pragma once

#include <functional>
#include <optional>
#include <string>

#include "core/env.h"
#include "core/keeper_channel.h"
#include "core/process.h"
#include "core/thread_group.h"
#include "shell/window_shell.h"

namespace larko {

/// Starts a process; the real one is core's spawn.
using Spawner = std::function<std::expected<Child, std::string>(const SpawnOptions&)>;

/// The path of the running executable, with the " (deleted)" ending removed
/// that the system adds once the file was replaced on disk (as an update
/// does). Nothing when it cannot be read.
std::optional<std::string> running_executable();

/// The script that waits for process `pid` to end, then runs "$0".
std::string relaunch_script(long pid);

/// The script that waits for process `pid` to end, then runs "$0" and
/// watches it: once the file "$1" exists it is done; when "$0" ends before
/// that, it runs "$2".
std::string relaunch_watch_script(long pid);

/// Starts a new shell once this one has ended, then ends the application.
/// With `watch`, the new shell is seen through its trial. Under a keeper
/// (`keeper` present) the keeper is asked to start it, through the same
/// keeper process; else, or when the keeper cannot be asked, a detached
/// script waits for this process to end: "setsid", then "env", then the
/// application's own restart.
void relaunch(AppLifecycle& app, const Environment& env, const Spawner& spawner,
              KeeperChannel& keeper, const std::optional<std::string>& executable,
              const std::optional<RelaunchWatch>& watch = std::nullopt);

}  // namespace larko

namespace larko {

/// Relaunches the shell from a thread of `threads` 400 ms from now, so that
/// the command that asked for it can still answer. Nothing happens when the
/// group stops first. `app`, `env` and `keeper` must outlive the group's threads.
void relaunch_soon(AppLifecycle& app, const Environment& env, KeeperChannel& keeper,
                   ThreadGroup& threads);

}  // namespace larko
