#include "app/shell_mode.h"
#include "app/shell_module.h"

#include <unistd.h>

#include <memory>
#include <optional>
#include <thread>

#include "core/fatal.h"
#include "core/log_line.h"
#include "fingerprint/access.h"
#include "shell/customer_display.h"
#include "shell/page_trust.h"
#include "shell/probe.h"
#include "shell/relaunch.h"
#include "shell/runtime_file.h"
#include "shell/setup_commands.h"
#include "shell/sidecar.h"
#include "shell/startup.h"
#include "shell/supervisor.h"
#include "window/gtk_shell.h"

namespace larko {
namespace {

constexpr char kAppId[] = "app.larko.Till";

AppDescription app_description() {
  WindowDescription main;
  main.label = "main";
  main.title = "Larko Till";
  main.url = "index.html";
  main.width = 1280;
  main.height = 800;
  main.min_width = 1024;
  main.min_height = 600;
  main.centered = true;
  Capability pages{"embedded-pages", "main", {kEmbeddedPages},
                   {"allow-setup-context", "allow-setup-save"}};
  AppDescription app{kAppId, {main}, {pages}};
  // Only for tests that drive the real window through WebDriver.
  app.automation = ProcessEnvironment().get("LARKO_AUTOMATION") == "1";
  return app;
}

/// The start-up steps as the real subsystems provide them.
class RealStartupSteps final : public StartupSteps {
 public:
  RealStartupSteps(WindowShell& shell, std::shared_ptr<Sidecar> sidecar, const Machine& machine)
      : shell_(shell), sidecar_(std::move(sidecar)), machine_(machine) {}

  void sync_autostart(const Json&) override {
    // The desktop integration plugs in here once it exists.
  }
  std::expected<void, std::string> prepare_agent(const DeviceConfig& config,
                                                 const std::filesystem::path& resources) override {
    std::optional<std::string> executable = running_executable();
    if (!executable) return std::unexpected(std::string("the running executable cannot be named"));
    auto launch = larko::prepare_agent(config, machine_, resources, *executable);
    if (!launch) return std::unexpected(launch.error());
    launch_ = std::move(*launch);
    return {};
  }
  std::expected<void, std::string> start_supervisor() override {
    return larko::start_supervisor(sidecar_, launch_);
  }
  void start_updater(const DeviceConfig&, const std::filesystem::path&) override {
    // The updater plugs in here once it exists.
  }
  void start_fallback_updater(const std::filesystem::path&) override {
    // The updater plugs in here once it exists.
  }
  std::expected<void, std::string> start_probe(const DeviceConfig& config,
                                               const std::string& screen_path) override {
    ProbeInputs inputs;
    inputs.port = config.port;
    inputs.agent_log = launch_.log;
    inputs.screen_path = screen_path;
    inputs.shell_key = launch_.shell_key;
    return larko::start_probe(shell_, std::move(inputs), sidecar_);
  }

 private:
  WindowShell& shell_;
  std::shared_ptr<Sidecar> sidecar_;
  const Machine& machine_;
  AgentLaunch launch_;
};

/// Runs blocking command work (stopping the agent waits up to 5 s) off the
/// toolkit's thread, so the window keeps serving meanwhile.
void run_blocking(std::function<void()> work) { std::thread(std::move(work)).detach(); }

void register_commands(GtkShell& shell, std::shared_ptr<Sidecar> sidecar, const Machine& machine) {
  shell.register_command("setup_context", [&machine](const CommandCall&, Responder respond) {
    respond(setup_context(machine));
  });
  shell.register_command("setup_save", [&shell, &machine](const CommandCall& call, Responder respond) {
    auto saved = setup_save(machine, call.args.value("config", Json()));
    if (!saved) {
      respond(std::unexpected(saved.error()));
      return;
    }
    relaunch_soon(shell, machine.env);
    respond(Json(nullptr));
  });
  shell.register_command("reset_device", [&shell, sidecar, &machine](const CommandCall&,
                                                                     Responder respond) {
    run_blocking([&shell, sidecar, &machine, respond] {
      auto reset = reset_device(machine, *sidecar, unix_seconds());
      if (!reset) {
        respond(std::unexpected(reset.error()));
        return;
      }
      relaunch_soon(shell, machine.env);
      respond(Json(nullptr));
    });
  });
  shell.register_command("customer_display", [&shell](const CommandCall& call, Responder respond) {
    respond(customer_display(shell, call.args));
  });
  shell.register_command("fingerprint_allow", [](const CommandCall&, Responder respond) {
    // Waits for the password dialog and the child: off the toolkit's thread.
    run_blocking([respond] {
      auto answer = fingerprint::fingerprint_allow();
      if (answer)
        respond(Json(*answer));
      else
        respond(std::unexpected(answer.error()));
    });
  });
  shell.register_command("restart_app", [&shell, sidecar, &machine](const CommandCall&,
                                                                    Responder respond) {
    run_blocking([&shell, sidecar, &machine, respond] {
      sidecar->stop();
      relaunch_soon(shell, machine.env);
      respond(Json(nullptr));
    });
  });
}

}  // namespace

int run_shell_mode(int argc, char** argv) {
  static const ProcessEnvironment env;
  static const Machine machine{env, "/"};
  // The desktop integration of application images (icon, menu entry,
  // shortcut) plugs in here, before the window is built, once it exists.
  auto sidecar = std::make_shared<Sidecar>();

  std::unique_ptr<GtkShell> shell;
  std::unique_ptr<RealStartupSteps> steps;
  AppHooks hooks;
  hooks.navigation_started = [sidecar](std::string_view label, std::string_view url) {
    on_navigation_started(*sidecar, label, url);
  };
  hooks.load_finished = [sidecar](std::string_view label, std::string_view url) {
    on_load_finished(*sidecar, label, url);
  };
  hooks.window_destroyed = [&shell](std::string_view label) {
    // The customer display goes with the till window.
    if (label == "main" && shell->has_window("customer")) (void)shell->destroy_window("customer");
  };
  hooks.guard = [sidecar](const CommandCall& call) { return guard_command(*sidecar, call); };
  hooks.started = [&] {
    if (auto started = run_startup(*shell, *sidecar, machine, *steps); !started)
      fatal(started.error());
  };
  shell = std::make_unique<GtkShell>(app_description(), std::move(hooks));
  steps = std::make_unique<RealStartupSteps>(*shell, sidecar, machine);

  register_commands(*shell, sidecar, machine);

  int status = shell->run(argc, argv);
  sidecar->stop();
  if (shell->restart_requested()) {
    // The window shell's own restart: this process becomes the new shell.
    if (auto executable = running_executable()) {
      shell.reset();
      char* args[] = {const_cast<char*>(executable->c_str()), nullptr};
      ::execv(executable->c_str(), args);
    }
  }
  return status;
}

}  // namespace larko

extern "C" __attribute__((visibility("default"))) int larko_shell_main(int argc, char** argv) {
  return larko::run_shell_mode(argc, argv);
}
