#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include "core/config.h"
#include "shell/command_pipeline.h"
#include "shell/page_trust.h"
#include "shell/till_service.h"
#include "shell/window_shell.h"

namespace larko {

/// The parts of start-up that other subsystems provide, in the order the
/// start-up sequence calls them. Tests record the calls with a fake.
class StartupSteps {
 public:
  virtual ~StartupSteps() = default;
  /// Refreshes the sign-in autostart entry (best effort).
  virtual void sync_autostart(const Json& config) = 0;
  /// Writes the agent's runtime file and makes the shell key.
  virtual std::expected<void, std::string> prepare_agent(const DeviceConfig& config,
                                                         const std::filesystem::path& resources) = 0;
  virtual std::expected<void, std::string> start_supervisor() = 0;
  virtual void start_updater(const DeviceConfig& config, const std::filesystem::path& log) = 0;
  /// The updater with built-in settings, for a device without usable settings.
  virtual void start_fallback_updater(const std::filesystem::path& log) = 0;
  virtual std::expected<void, std::string> start_probe(const DeviceConfig& config,
                                                       const std::string& screen_path) = 0;
};

inline constexpr char kUnreadableSettings[] =
    "This till's settings can't be read. Use Reset this device from support, or reinstall and "
    "link it again.";

/// The capability that lets the pages of `service` call the till-screen
/// commands, whose allow permissions are `permissions`.
Capability agent_ui_capability(const TillService& service, std::vector<std::string> permissions);

/// The start-up sequence, run once on the toolkit's thread when the main
/// window exists. Once a configuration has loaded, `watcher` learns the
/// till service and `commands` lets its pages call the till-screen
/// commands of its table. `resources` is the resource directory, or why it
/// cannot be named, which only a till with a configuration needs. An error
/// ends the process with that text.
std::expected<void, std::string> run_startup(
    WindowSet& windows, CommandPipeline& commands, NavigationWatcher& watcher,
    const Machine& machine, const std::expected<std::filesystem::path, std::string>& resources,
    StartupSteps& steps);

}  // namespace larko
