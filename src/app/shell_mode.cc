#include "app/shell_mode.h"

#include <unistd.h>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <thread>

#include "app/shell_module.h"
#include "core/clock.h"
#include "core/fatal.h"
#include "core/files.h"
#include "core/log_line.h"
#include "core/xdg.h"
#include "fingerprint/access.h"
#include "shell/command_pipeline.h"
#include "shell/customer_display.h"
#include "shell/desktop_integration.h"
#include "shell/engine_policy.h"
#include "shell/page_recovery.h"
#include "shell/page_trust.h"
#include "shell/probe.h"
#include "shell/relaunch.h"
#include "shell/runtime_file.h"
#include "shell/service_socket.h"
#include "shell/setup_commands.h"
#include "shell/sidecar.h"
#include "shell/startup.h"
#include "shell/supervisor.h"
#include "shell/till_icon.h"
#include "updater/commands.h"
#include "updater/install.h"
#include "updater/settings.h"
#include "updater/trial.h"
#include "updater/updater.h"
#include "window/gtk_shell.h"

namespace larko {
namespace {

constexpr char kAppId[] = "app.larko.Till";

AppDescription app_description(const CommandTable& commands, const Environment& env,
                               const std::optional<RunFolder>& page_data) {
  WindowDescription main;
  main.label = kMainWindow;
  main.title = "Larko Till";
  main.url = "index.html";
  main.width = 1280;
  main.height = 800;
  main.min_width = 1024;
  main.min_height = 600;
  main.centered = true;
  Capability pages{"embedded-pages",
                   kMainWindow,
                   {kEmbeddedPages},
                   permissions_for(commands, CommandCaller::kEmbeddedPages)};
  AppDescription app{kAppId, {main}, {pages}};
  // Only for tests that drive the real window through WebDriver.
  app.automation = env.get("LARKO_AUTOMATION") == "1";
  app.program_name = kProgramName;
  // Support may need the engine's menu together with its developer tools.
  app.context_menu = env.get("LARKO_DEVTOOLS") == "1";
  // Support can force the engine's compositing either way.
  if (auto compositing = env.get("LARKO_COMPOSITING")) {
    if (*compositing == "on") app.compositing = true;
    if (*compositing == "off") app.compositing = false;
  }
  app.proxy = proxy_plan(env);
  const SandboxDecision sandbox = decide_sandbox(env, [&env] { return machine_can_sandbox(env); });
  app.sandbox = sandbox.enabled;
  if (sandbox.note) write_diagnostic(*sandbox.note);
  if (page_data) app.page_data = page_data->path();
  return app;
}

// What pages store lasts only as long as this run of the shell.
std::optional<RunFolder> page_data_folder(const Environment& env) {
  const std::filesystem::path data = data_home(env);
  if (data.empty()) return std::nullopt;
  auto folder = RunFolder::make(data / kProgramName / "pages");
  if (!folder) {
    write_diagnostic("[shell] pages keep what they store in memory: " + folder.error().text);
    return std::nullopt;
  }
  return std::move(*folder);
}

/// The start-up steps as the real subsystems provide them.
class RealStartupSteps final : public StartupSteps {
 public:
  RealStartupSteps(WindowShell& shell, std::shared_ptr<Sidecar> sidecar,
                   std::shared_ptr<PageRecovery> recovery, updater::Control& control,
                   const Machine& machine, ThreadGroup& threads)
      : shell_(shell),
        sidecar_(std::move(sidecar)),
        recovery_(std::move(recovery)),
        control_(control),
        machine_(machine),
        threads_(threads) {}

  void sync_autostart(const Json& config) override {
    larko::sync_autostart(DesktopSystem{machine_, running_executable(), spawn}, config);
  }
  std::expected<void, std::string> prepare_agent(const DeviceConfig& config,
                                                 const std::filesystem::path& resources) override {
    std::optional<std::string> executable = running_executable();
    if (!executable) return std::unexpected(std::string("the running executable cannot be named"));
    auto launch = larko::prepare_agent(config, machine_, resources, *executable);
    if (!launch) return std::unexpected(launch.error());
    launch_ = std::move(*launch);
    // The till's address is the shell's before anything is started.
    launch_.socket = std::make_shared<ServiceSocket>(config.port);
    if (auto held = launch_.socket->hold(); !held)
      write_diagnostic("[shell] port " + std::to_string(config.port) +
                       " cannot be held for the till service: " + held.error());
    return {};
  }
  std::expected<void, std::string> start_supervisor() override {
    return larko::start_supervisor(sidecar_, launch_, threads_);
  }
  void start_updater(const DeviceConfig& config, const std::filesystem::path& log) override {
    updater::UpdaterInputs inputs;
    inputs.settings = updater::parse_update_settings(config.object);
    inputs.port = config.port;
    inputs.log = log;
    inputs.stop_agent = [sidecar = sidecar_] { sidecar->stop(); };
    inputs.accepted = [sidecar = sidecar_] { return sidecar->accepted_generation(); };
    inputs.downloads = appimage_path(machine_.env).has_value();
    inputs.install = updater::built_in_installer(inputs.settings, inputs.stop_agent, relauncher());
    updater_ = updater::start_updater(control_, std::move(inputs), threads_);
  }
  void start_fallback_updater(const std::filesystem::path& log) override {
    // Without a usable configuration the first page shown is the setup or
    // splash page: a new version on trial has come up once it shows.
    confirms_on_any_page_ = true;
    updater::FallbackInputs inputs{log};
    inputs.downloads = appimage_path(machine_.env).has_value();
    // The agent stays until the shell ends; the new shell starts its own.
    inputs.install = updater::built_in_installer(updater::fallback_settings(), {}, relauncher());
    updater_ = updater::start_fallback_updater(std::move(inputs), threads_);
  }
  std::expected<void, std::string> start_probe(const DeviceConfig& config,
                                               const std::string& screen_path) override {
    ProbeInputs inputs;
    inputs.port = config.port;
    inputs.agent_log = launch_.log;
    inputs.screen_path = screen_path;
    inputs.shell_key = launch_.shell_key;
    auto started = larko::start_probe(shell_, std::move(inputs), sidecar_, recovery_, threads_);
    probing_ = started.has_value();
    return started;
  }

  /// Whether the probe runs: it loads the till screen again after its page
  /// process ended. Read on the window's thread, which runs the steps.
  bool probing() const { return probing_; }
  /// Whether any page the main window shows confirms a version on trial,
  /// not only the proven till screen.
  bool confirms_on_any_page() const { return confirms_on_any_page_; }

 private:
  /// After an installation: a new shell from the new image once this one
  /// has ended, seen through its trial.
  std::function<void(const updater::TrialWatch&)> relauncher() {
    return [&shell = shell_, &machine = machine_](const updater::TrialWatch& trial) {
      relaunch(shell, machine.env, spawn, running_executable(),
               RelaunchWatch{trial.confirmed.string(), trial.previous_image.string()});
    };
  }

  WindowShell& shell_;
  std::shared_ptr<Sidecar> sidecar_;
  std::shared_ptr<PageRecovery> recovery_;
  /// The updater's control state; its request queue is filled in when the
  /// updater starts with updates on.
  updater::Control& control_;
  const Machine& machine_;
  ThreadGroup& threads_;
  AgentLaunch launch_;
  bool probing_ = false;
  bool confirms_on_any_page_ = false;
  /// The updater thread's handle; the thread itself is one of the group's.
  std::unique_ptr<updater::UpdaterThread> updater_;
};

/// The command interface: one row per command.
/// The handlers run only once `shell` holds the window shell; relaunches
/// run on `threads`.
CommandTable command_table(const std::unique_ptr<GtkShell>& shell, std::shared_ptr<Sidecar> sidecar,
                           updater::Control& control, const Machine& machine,
                           ThreadGroup& threads) {
  auto fingerprint_gate = std::make_shared<fingerprint::AllowGate>();
  return {
      {"setup_context", CommandCaller::kEmbeddedPages, false,
       [&machine](const CommandCall&, Responder respond) { respond(setup_context(machine)); }},
      {"setup_save", CommandCaller::kEmbeddedPages, false,
       [&shell, &machine, &threads](const CommandCall& call, Responder respond) {
         auto saved = setup_save(machine, call.args.value("config", Json()));
         if (!saved) {
           respond(std::unexpected(saved.error()));
           return;
         }
         relaunch_soon(*shell, machine.env, threads);
         respond(Json(nullptr));
       }},
      {"reset_device", CommandCaller::kTillScreen, true,
       [&shell, sidecar, &machine, &threads](const CommandCall&, Responder respond) {
         auto reset = reset_device(machine, *sidecar, unix_seconds());
         if (!reset) {
           respond(std::unexpected(reset.error()));
           return;
         }
         relaunch_soon(*shell, machine.env, threads);
         respond(Json(nullptr));
       }},
      {"restart_app", CommandCaller::kTillScreen, true,
       [&shell, sidecar, &machine, &threads](const CommandCall&, Responder respond) {
         sidecar->stop();
         relaunch_soon(*shell, machine.env, threads);
         respond(Json(nullptr));
       }},
      {"customer_display", CommandCaller::kTillScreen, false,
       [&shell](const CommandCall& call, Responder respond) {
         respond(customer_display(*shell, call.args));
       }},
      {"fingerprint_allow", CommandCaller::kTillScreen, true,
       [fingerprint_gate, &threads](const CommandCall&, Responder respond) {
         fingerprint::AllowOptions options;
         // A closing till does not wait for someone to answer the password box.
         options.stopping = [stop = threads.token()] { return stop.stop_requested(); };
         auto answer = fingerprint_gate->run(options);
         if (answer)
           respond(Json(*answer));
         else
           respond(std::unexpected(answer.error()));
       }},
      // Waits up to 15 s for the updater thread, on a worker.
      {"update_now", CommandCaller::kTillScreen, true,
       [&control, &threads](const CommandCall&, Responder respond) {
         auto version = updater::update_now(control, updater::kUpdateNowWait, threads.token());
         if (version)
           respond(Json(*version));
         else
           respond(std::unexpected(version.error()));
       }},
      {"update_status", CommandCaller::kTillScreen, false,
       [&control, &machine](const CommandCall&, Responder respond) {
         respond(updater::update_status(control, updater::updates_dir(),
                                        updater::running_version(),
                                        appimage_path(machine.env).has_value()));
       }},
  };
}

}  // namespace

int run_shell_mode(int argc, char** argv) {
  const ProcessEnvironment env;
  const Machine machine{env, "/"};
  // Desktop integration of an application image (icon, menu entry,
  // shortcut), before the window is built; best effort.
  if (auto appimage = appimage_path(env))
    integrate_launcher(DesktopSystem{machine, running_executable(), spawn}, *appimage,
                       till_icon_png());
  // Outlives the window shell: removed once the engine has let it go.
  const std::optional<RunFolder> page_data = page_data_folder(env);
  auto sidecar = std::make_shared<Sidecar>();
  // The updater's control state, shared by the update commands and the
  // updater thread that fills it in.
  updater::Control control;

  // The application's parts, each declared before what uses it, so that
  // each goes after its users: the window shell calls the watcher and the
  // commands; the threads (agent supervisor, probe, blocking commands,
  // relaunches) and the updater in `steps` use the window shell.
  NavigationWatcher watcher(*sidecar);
  std::unique_ptr<CommandPipeline> commands;
  std::unique_ptr<GtkShell> shell;
  ThreadGroup threads;
  std::unique_ptr<RealStartupSteps> steps;
  AppHooks hooks;
  // A version on trial after an update is confirmed once it has shown its
  // first page: the proven till screen, or any page of a device without a
  // usable configuration.
  bool confirmed = false;
  auto confirm_first_page = [&](std::string_view label) {
    if (confirmed || label != kMainWindow || !steps) return;
    const std::uint64_t page = watcher.page_token();
    const bool till_screen = page != 0 && page == sidecar->accepted_generation();
    if (!till_screen && !steps->confirms_on_any_page()) return;
    updater::confirm_trial(updater::updates_dir(), updater::running_version());
    confirmed = true;
  };
  hooks.page_event = [&watcher, &confirm_first_page](std::string_view label, PageEvent event,
                                                    std::string_view url) {
    switch (event) {
      case PageEvent::kDecided:
        return watcher.on_decision(label, url);
      case PageEvent::kStarted:
        return watcher.on_started(label);
      case PageEvent::kRedirected:
        return watcher.on_redirected(label, url);
      case PageEvent::kCommitted:
        return watcher.on_committed(label, url);
      case PageEvent::kFinished:
        watcher.on_finished(label, url);
        confirm_first_page(label);
        return;
    }
  };
  // A page whose process ended is loaded again, after a wait that grows
  // while the ends follow each other. The till screen is the probe's to
  // load again, once the agent behind it is proven.
  auto recovery = std::make_shared<PageRecovery>();
  std::map<std::string, CrashBackoff, std::less<>> reload_backoff;
  hooks.page_process_ended = [&](std::string_view label, PageEnd why) {
    watcher.on_process_ended(label);
    const auto now = std::chrono::steady_clock::now();
    const std::string reason(page_end_reason(why));
    if (label == kMainWindow) {
      write_diagnostic("[shell] the till screen's page process ended (" + reason +
                       "): loading it again");
      if (steps && steps->probing()) {
        recovery->main_page_ended(why, now);
        return;
      }
    } else {
      write_diagnostic("[shell] the page process of window " + std::string(label) + " ended (" +
                       reason + "): loading it again");
      // Only a shell that runs an agent has windows beside the main one,
      // and only its proven agent's address is loaded into them again.
      if (steps && steps->probing()) {
        recovery->other_page_ended(std::string(label),
                                   now + reload_backoff[std::string(label)].next(now));
        return;
      }
    }
    const auto wait = reload_backoff[std::string(label)].next(now);
    (void)threads.start([&shell, label = std::string(label), wait](std::stop_token stop) {
      SystemClock clock;
      if (clock.sleep_for(wait, stop)) (void)shell->reload(label);
    });
  };
  hooks.window_destroyed = [&shell](std::string_view label) {
    // The customer display goes with the till window.
    if (label == kMainWindow && shell->has_window(kCustomerWindow))
      (void)shell->destroy_window(kCustomerWindow);
  };
  hooks.started = [&] {
    auto permissions = permissions_for(commands->table(), CommandCaller::kTillScreen);
    if (auto started = run_startup(*shell, watcher, machine, *steps, permissions); !started)
      fatal(started.error());
  };
  // Blocking command work (stopping the agent waits up to 5 s) runs on the
  // group, off the toolkit's thread.
  commands = std::make_unique<CommandPipeline>(
      command_table(shell, sidecar, control, machine, threads),
      [&watcher](const CommandCall& call) { return watcher.trusts(call); },
      [&threads](std::function<void()> work) {
        (void)threads.start([work = std::move(work)](std::stop_token) { work(); });
      });
  shell = std::make_unique<GtkShell>(app_description(commands->table(), env, page_data),
                                     std::move(hooks), *commands);
  steps = std::make_unique<RealStartupSteps>(*shell, sidecar, recovery, control, machine, threads);

  int status = shell->run(argc, argv);
  // Everything that runs beside the window ends before the window shell
  // goes, and before the process becomes a new shell.
  sidecar->stop();
  threads.stop_and_join();
  steps.reset();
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
