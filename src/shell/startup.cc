/*
 * Takes the till window from the splash page to a running till. What load_config finds picks one
 * of three ways on: the setup page, a message on the splash page, or the full sequence. The first
 * two start only the fallback updater and still count as success. On the full way a step that
 * reports an error ends the sequence there, and the watcher and the command pipeline know the till
 * service before the supervisor and the probe start.
 */
#include "shell/startup.h"

#include "core/files.h"
#include "core/screen.h"
#include "shell/splash.h"

namespace larko {

Capability agent_ui_capability(const TillService& service, std::vector<std::string> permissions) {
  return Capability{"agent-ui", kMainWindow, {service.capability_pattern()}, std::move(permissions)};
}

std::expected<void, std::string> run_startup(
    WindowSet& windows, CommandPipeline& commands, NavigationWatcher& watcher,
    const Machine& machine, const std::expected<std::filesystem::path, std::string>& resources,
    StartupSteps& steps) {
  if (!windows.has_window(kMainWindow)) return std::unexpected(std::string("main window"));
  const std::unique_ptr<ShellWindow> main = windows.window(kMainWindow);

  ConfigLoad load = load_config(machine);
  if (std::holds_alternative<ConfigMissing>(load)) {
    if (auto titled = main->set_title("Larko Till \u00b7 Set up"); !titled)
      return std::unexpected(titled.error());
    (void)main->maximize();
    (void)main->evaluate_script("location.replace('setup.html')");
    steps.start_fallback_updater(update_log_path(machine, load));
    return {};
  }
  if (auto* bad = std::get_if<ConfigUnreadable>(&load)) {
    show_error(*main, kUnreadableSettings, bad->message);
    steps.start_fallback_updater(update_log_path(machine, load));
    return {};
  }

  const DeviceConfig& config = std::get<DeviceConfig>(load);
  if (auto titled = main->set_title("Larko Till \u00b7 " + config.device); !titled)
    return std::unexpected(titled.error());
  if (config.kiosk) {
    if (auto done = main->set_decorations(false); !done) return std::unexpected(done.error());
    if (auto done = main->set_fullscreen(true); !done) return std::unexpected(done.error());
  }
  steps.sync_autostart(config.object);
  if (auto made = create_dir_all(config.device_dir); !made)
    return std::unexpected(config.device_dir.string() + ": " + made.error().text);
  if (!resources) return std::unexpected(resources.error());
  if (auto prepared = steps.prepare_agent(config, *resources); !prepared) return prepared;
  const TillService service{config.port};
  watcher.set_service(service);
  // The capability's pattern carries the configured port, so it can be built only once a
  // configuration has loaded.
  commands.add_capability(agent_ui_capability(
      service, permissions_for(commands.table(), CommandCaller::kTillScreen)));
  if (auto started = steps.start_supervisor(); !started) return started;
  // The log path follows the load: device shop-till1 logs to shop-till1/update.log in the
  // directory made above, while the two early returns log beside config.json.
  steps.start_updater(config, update_log_path(machine, load));
  return steps.start_probe(config, screen_path(config.object, config.port));
}

}  // namespace larko
