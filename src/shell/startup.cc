#include "shell/startup.h"

#include "core/files.h"
#include "core/screen.h"
#include "shell/splash.h"

namespace larko {

Capability agent_ui_capability(std::uint16_t port, std::vector<std::string> permissions) {
  return Capability{
      "agent-ui", "main", {"http://127.0.0.1:" + std::to_string(port) + "/*"}, std::move(permissions)};
}

std::expected<void, std::string> run_startup(WindowShell& shell, Sidecar& sidecar,
                                             const Machine& machine, StartupSteps& steps,
                                             const std::vector<std::string>& till_screen_permissions) {
  if (!shell.has_window("main")) return std::unexpected(std::string("main window"));

  ConfigLoad load = load_config(machine);
  if (std::holds_alternative<ConfigMissing>(load)) {
    if (auto titled = shell.set_title("main", "Larko Till \u00b7 Set up"); !titled)
      return std::unexpected(titled.error());
    (void)shell.maximize("main");
    (void)shell.evaluate_script("main", "location.replace('setup.html')");
    steps.start_fallback_updater(update_log_path(machine, load));
    return {};
  }
  if (auto* bad = std::get_if<ConfigUnreadable>(&load)) {
    show_error(shell, kUnreadableSettings, bad->message);
    steps.start_fallback_updater(update_log_path(machine, load));
    return {};
  }

  const DeviceConfig& config = std::get<DeviceConfig>(load);
  if (auto titled = shell.set_title("main", "Larko Till \u00b7 " + config.device); !titled)
    return std::unexpected(titled.error());
  if (config.kiosk) {
    if (auto done = shell.set_decorations("main", false); !done) return std::unexpected(done.error());
    if (auto done = shell.set_fullscreen("main", true); !done) return std::unexpected(done.error());
  }
  steps.sync_autostart(config.object);
  if (auto made = create_dir_all(config.device_dir); !made)
    return std::unexpected(config.device_dir.string() + ": " + made.error().text);
  auto resources = shell.resource_dir();
  if (!resources) return std::unexpected(resources.error());
  if (auto prepared = steps.prepare_agent(config, *resources); !prepared) return prepared;
  sidecar.port.store(config.port);
  shell.add_capability(agent_ui_capability(config.port, till_screen_permissions));
  if (auto started = steps.start_supervisor(); !started) return started;
  steps.start_updater(config, update_log_path(machine, load));
  return steps.start_probe(config, screen_path(config.object, config.port));
}

}  // namespace larko
