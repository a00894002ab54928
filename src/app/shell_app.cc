#include "app/shell_app.h"

#include <unistd.h>

#include <chrono>

#include "core/fatal.h"
#include "core/log_line.h"
#include "core/process.h"
#include "core/xdg.h"
#include "shell/customer_display.h"
#include "shell/desktop_integration.h"
#include "shell/engine_policy.h"
#include "shell/probe.h"
#include "shell/relaunch.h"
#include "shell/service_socket.h"
#include "shell/setup_commands.h"
#include "shell/supervisor.h"
#include "shell/till_icon.h"
#include "support/bundle.h"
#include "support/system_probe.h"
#include "updater/commands.h"
#include "updater/install.h"
#include "updater/public_key.h"
#include "updater/settings.h"
#include "updater/trial.h"

namespace larko {
namespace {

constexpr char kAppId[] = "app.larko.Till";
constexpr char kNoExecutable[] = "the running executable cannot be named";

// What pages store lasts only as long as this run of the shell.
std::optional<RunFolder> page_data_folder(const Environment& env) {
  // Both failures give nothing, and app_description then leaves page_data unset; the shell starts
  // all the same. Only a folder that could not be made is reported.
  const std::filesystem::path data = data_home(env);
  if (data.empty()) return std::nullopt;
  auto folder = RunFolder::make(data / kProgramName / "pages");
  if (!folder) {
    write_diagnostic("[shell] pages keep what they store in memory: " + folder.error().text);
    return std::nullopt;
  }
  return std::move(*folder);
}

// What the main window shows, for the start-up timeline: the embedded pages
// are the splash and the setup page, the rest is the till's service.
std::string page_name(std::string_view url) {
  if (!url.starts_with("larko:")) return "till screen";
  return url.find("setup.html") != std::string_view::npos ? "setup page" : "splash";
}

// A command's answer from a result of text.
void answer_text(const Responder& respond, const std::expected<std::string, std::string>& result) {
  if (result)
    respond(Json(*result));
  else
    respond(std::unexpected(result.error()));
}

}  // namespace

MachineFacts::MachineFacts(const Environment& environment)
    : env(environment),
      machine{environment, "/"},
      appimage(appimage_path(environment)),
      executable(running_executable()),
      resources(executable ? std::expected<std::filesystem::path, std::string>(
                                 std::filesystem::path(*executable).parent_path())
                           : std::unexpected(std::string(kNoExecutable))),
      updates(updater::updates_dir(environment)),
      version(updater::running_version()) {}

ShellApp::ShellApp(const Environment& env)
    : keeper_(KeeperChannel::take()),
      facts_(env),
      trace_(StartTrace::from_environment(env.get("LARKO_TRACE_START"))),
      log_file_(shell_log_path(facts_.machine, load_config(facts_.machine))),
      page_data_(page_data_folder(env)),
      // Blocking command work (stopping the agent waits up to 5 s) runs on
      // the group, off the toolkit's thread.
      commands_(
          command_table(), [this](const CommandCall& call) { return watcher_.trusts(call); },
          [this](std::function<void()> work) {
            (void)threads_.start("command", [work = std::move(work)](std::stop_token) { work(); });
          }) {
  // The embedded pages' commands, before any page loads.
  commands_.add_capability(Capability{
      "embedded-pages",
      kMainWindow,
      {kEmbeddedPages},
      permissions_for(commands_.table(), CommandCaller::kEmbeddedPages)});
}

// Does nothing after a normal run(), which has stopped everything already. It covers an object
// that goes away without one, while threads may still use its members.
ShellApp::~ShellApp() { stop(); }

int ShellApp::run(int argc, char** argv) {
  // Desktop integration of an application image (icon, menu entry,
  // shortcut), before the window is built; best effort.
  if (facts_.appimage)
    integrate_launcher(DesktopSystem{facts_.machine, facts_.executable, spawn}, *facts_.appimage,
                       till_icon_png());
  window_ = std::make_unique<GtkShell>(app_description(), hooks(), commands_);
  const int status = window_->run(argc, argv);
  const bool restart = window_->restart_requested();
  stop();
  if (restart && facts_.executable) {
    // The window shell's own restart: this process becomes the new shell,
    // still the keeper's child.
    keeper_.hand_on();
    char* args[] = {const_cast<char*>(facts_.executable->c_str()), nullptr};
    ::execv(facts_.executable->c_str(), args);
  }
  return status;
}

void ShellApp::stop() {
  // Makes a second call harmless: run() stops the parts, and the destructor calls this again when
  // window_ and updater_ are already empty.
  if (stopped_) return;
  stopped_ = true;
  sidecar_->stop();
  threads_.stop_and_join();
  // Only after the join, because work on the group, such as a delayed page reload, still uses the
  // window.
  updater_.reset();
  window_.reset();
}

AppDescription ShellApp::app_description() {
  const Environment& env = facts_.env;
  WindowDescription main;
  main.label = kMainWindow;
  main.title = "Larko Till";
  main.url = "index.html";
  main.width = 1280;
  main.height = 800;
  main.min_width = 1024;
  main.min_height = 600;
  main.centered = true;
  AppDescription app{kAppId, {main}};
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
  if (page_data_) app.page_data = page_data_->path();
  if (facts_.resources) {
    const auto extensions = *facts_.resources / kPageExtensionFolder;
    std::error_code missing;
    if (std::filesystem::exists(extensions / kPageExtensionFile, missing))
      app.page_extensions = extensions;
    else
      write_diagnostic("[shell] " + (extensions / kPageExtensionFile).string() +
                       " is missing: the page watchdog asks its question by script");
  }
  app.watch_moments = trace_.on();
  return app;
}

// ---- Start-up steps -----------------------------------------------------------

void ShellApp::sync_autostart(const Json& config) {
  // The namespace is needed: inside the class the plain name finds this member, which hides the
  // free function.
  larko::sync_autostart(DesktopSystem{facts_.machine, facts_.executable, spawn}, config);
}

std::expected<void, std::string> ShellApp::prepare_agent(const DeviceConfig& config,
                                                         const std::filesystem::path& resources) {
  if (!facts_.executable) return std::unexpected(std::string(kNoExecutable));
  auto launch = larko::prepare_agent(config, facts_.machine, resources, *facts_.executable);
  if (!launch) return std::unexpected(launch.error());
  launch_ = std::move(*launch);
  // The till's address is the shell's before anything is started.
  launch_.socket = std::make_shared<ServiceSocket>(config.port);
  if (auto held = launch_.socket->hold())
    trace_.mark("till socket listening");
  else
    write_diagnostic("[shell] port " + std::to_string(config.port) +
                     " cannot be held for the till service: " + held.error());
  return {};
}

std::expected<void, std::string> ShellApp::start_supervisor() {
  return larko::start_supervisor(sidecar_, launch_, threads_, trace_.on() ? &trace_ : nullptr);
}

void ShellApp::start_updater(const DeviceConfig& config, const std::filesystem::path& log) {
  updater::UpdateSettings settings = updater::parse_update_settings(config.object);
  updater::AfterInstall after{[sidecar = sidecar_] { sidecar->stop(); }, relauncher()};
  updater::InstallPending install = updater::built_in_installer(settings, std::move(after));
  updater_ = updater::start_updater(
      control_, update_context(log), std::move(settings), config.port,
      [sidecar = sidecar_] { return sidecar->accepted_generation(); }, std::move(install),
      threads_);
}

void ShellApp::start_fallback_updater(const std::filesystem::path& log) {
  // Without a usable configuration the first page shown is the setup or
  // splash page: a new version on trial has come up once it shows.
  confirms_on_any_page_ = true;
  // The agent stays until the shell ends; the new shell starts its own.
  updater::InstallPending install =
      updater::built_in_installer(updater::fallback_settings(), {{}, relauncher()});
  updater_ = updater::start_fallback_updater(update_context(log), std::move(install), threads_);
}

const updater::UpdateContext& ShellApp::update_context(const std::filesystem::path& log) {
  // Stopped with the group, like every transfer of the updater thread.
  update_http_.emplace(updater::HttpOptions{std::nullopt, threads_.token()});
  return update_context_.emplace(updater::UpdateContext{
      .updates = facts_.updates,
      .log = log,
      .appimage = facts_.appimage,
      .running_version = facts_.version,
      .public_key = std::string(updater::built_in_update_key()),
      .http = *update_http_,
      .clock = clock_,
      .stop = threads_.token(),
  });
}

std::expected<void, std::string> ShellApp::start_probe(const DeviceConfig& config,
                                                       const std::string& screen_path) {
  ProbeInputs inputs;
  inputs.port = config.port;
  inputs.agent_log = launch_.log;
  inputs.screen_path = screen_path;
  inputs.shell_key = launch_.shell_key;
  if (trace_.on()) inputs.trace = &trace_;
  auto started =
      larko::start_probe(*window_, std::move(inputs), sidecar_, recovery_, facts_.env, threads_);
  probing_ = started.has_value();
  return started;
}

std::function<void(const updater::TrialWatch&)> ShellApp::relauncher() {
  return [this](const updater::TrialWatch& trial) {
    relaunch(*window_, facts_.env, spawn, keeper_, facts_.executable,
             RelaunchWatch{trial.confirmed.string(), trial.previous_image.string()});
  };
}

// ---- Commands -----------------------------------------------------------------

CommandTable ShellApp::command_table() {
  using enum CommandCaller;
  auto row = [this](void (ShellApp::*handler)(const CommandCall&, Responder)) {
    return [this, handler](const CommandCall& call, Responder respond) {
      (this->*handler)(call, std::move(respond));
    };
  };
  // name, who may call it, blocking (it runs on a worker), handler
  return {
      {"setup_context", kEmbeddedPages, false, row(&ShellApp::setup_context)},
      {"setup_save", kEmbeddedPages, false, row(&ShellApp::setup_save)},
      {"reset_device", kTillScreen, true, row(&ShellApp::reset_device)},
      {"restart_app", kTillScreen, true, row(&ShellApp::restart_app)},
      {"customer_display", kTillScreen, false, row(&ShellApp::customer_display)},
      {"fingerprint_allow", kTillScreen, true, row(&ShellApp::fingerprint_allow)},
      // Waits up to 15 s for the updater thread.
      {"update_now", kTillScreen, true, row(&ShellApp::update_now)},
      {"update_status", kTillScreen, false, row(&ShellApp::update_status)},
      // Runs Node.js and xrandr, each for up to 5 s, and packs the logs.
      {"support_bundle", kTillScreen, true, row(&ShellApp::support_bundle)},
  };
}

void ShellApp::setup_context(const CommandCall&, Responder respond) {
  respond(larko::setup_context(facts_.machine));
}

void ShellApp::setup_save(const CommandCall& call, Responder respond) {
  auto saved = larko::setup_save(facts_.machine, call.args.value("config", Json()));
  if (!saved) {
    respond(std::unexpected(saved.error()));
    return;
  }
  relaunch_soon(*window_, facts_.env, keeper_, threads_);
  respond(Json(nullptr));
}

void ShellApp::reset_device(const CommandCall&, Responder respond) {
  auto reset = larko::reset_device(facts_.machine, *sidecar_, unix_seconds());
  if (!reset) {
    respond(std::unexpected(reset.error()));
    return;
  }
  relaunch_soon(*window_, facts_.env, keeper_, threads_);
  respond(Json(nullptr));
}

void ShellApp::restart_app(const CommandCall&, Responder respond) {
  sidecar_->stop();
  relaunch_soon(*window_, facts_.env, keeper_, threads_);
  respond(Json(nullptr));
}

void ShellApp::customer_display(const CommandCall& call, Responder respond) {
  respond(larko::customer_display(*window_, *window_, call.args));
}

void ShellApp::fingerprint_allow(const CommandCall&, Responder respond) {
  fingerprint::AllowOptions options;
  // A closing till does not wait for someone to answer the password box.
  options.stop = threads_.token();
  answer_text(respond, fingerprint_gate_.run(options));
}

void ShellApp::update_now(const CommandCall&, Responder respond) {
  // The group's token ends the wait early when the shell closes; without it stop() could be held
  // up for the whole of kUpdateNowWait.
  answer_text(respond, updater::update_now(control_, updater::kUpdateNowWait, threads_.token()));
}

void ShellApp::update_status(const CommandCall&, Responder respond) {
  respond(updater::update_status(control_, facts_.updates, facts_.version,
                                 facts_.appimage.has_value()));
}

void ShellApp::support_bundle(const CommandCall&, Responder respond) {
  support::BundleRequest request{facts_.machine, facts_.version, "the till app"};
  if (facts_.resources) request.program_dir = *facts_.resources;
  // The current shell key, should the agent ever have printed it; the
  // bundle never reads where it lives.
  if (!launch_.shell_key.empty()) request.secrets.push_back(launch_.shell_key);
  // A closing till ends the programs the bundle asks at once.
  support::RealSystemProbe probe(threads_.token());
  auto made = support::make_bundle(request, probe);
  answer_text(respond, made ? std::expected<std::string, std::string>(made->string())
                            : std::unexpected(made.error()));
}

// ---- Window hooks ---------------------------------------------------------------

AppHooks ShellApp::hooks() {
  AppHooks hooks;
  hooks.started = [this] { on_started(); };
  hooks.page_event = [this](std::string_view label, PageEvent event, std::string_view url) {
    on_page_event(label, event, url);
  };
  hooks.page_process_ended = [this](std::string_view label, PageEnd why) {
    on_page_process_ended(label, why);
  };
  hooks.window_destroyed = [this](std::string_view label) { on_window_destroyed(label); };
  if (trace_.on())
    hooks.window_moment = [this](std::string_view label, WindowMoment moment,
                                 std::string_view url) { on_window_moment(label, moment, url); };
  return hooks;
}

void ShellApp::on_started() {
  trace_.mark("main window built");
  if (auto started =
          run_startup(*window_, commands_, watcher_, facts_.machine, facts_.resources, *this);
      !started)
    fatal(started.error());
}

void ShellApp::on_page_event(std::string_view label, PageEvent event, std::string_view url) {
  if (trace_.on() && label == kMainWindow) {
    if (event == PageEvent::kStarted) trace_.mark(page_name(url) + " load started");
    if (event == PageEvent::kCommitted) trace_.mark(page_name(url) + " committed");
  }
  switch (event) {
    case PageEvent::kDecided:
      return watcher_.on_decision(label, url);
    case PageEvent::kStarted:
      return watcher_.on_started(label);
    case PageEvent::kRedirected:
      return watcher_.on_redirected(label, url);
    case PageEvent::kCommitted:
      return watcher_.on_committed(label, url);
    case PageEvent::kFinished:
      watcher_.on_finished(label, url);
      confirm_first_page(label);
      return;
  }
}

void ShellApp::confirm_first_page(std::string_view label) {
  // The proven till screen, or any page of a device without a usable
  // configuration.
  if (confirmed_ || label != kMainWindow) return;
  const std::uint64_t page = watcher_.page_token();
  // Token 0 stands for no proven page, and without the first test it would match an accepted
  // generation of 0. A page with token 3 confirms while the agent's accepted generation is 3, but
  // no longer once that is 4.
  const bool till_screen = page != 0 && page == sidecar_->accepted_generation();
  if (!till_screen && !confirms_on_any_page_) return;
  updater::confirm_trial(facts_.updates, facts_.version);
  // Later pages return at the top, so the trial is confirmed at most once in a run.
  confirmed_ = true;
}

void ShellApp::on_page_process_ended(std::string_view label, PageEnd why) {
  watcher_.on_process_ended(label);
  const std::string reason(page_end_reason(why));
  if (label == kMainWindow)
    write_diagnostic("[shell] the till screen's page process ended (" + reason +
                     "): loading it again");
  else
    write_diagnostic("[shell] the page process of window " + std::string(label) + " ended (" +
                     reason + "): loading it again");
  // One policy for every window; the probe, where it runs, loads the page
  // again once the proven agent is there.
  const auto wait = recovery_->page_ended(label, why, clock_.now());
  if (probing_) return;
  (void)threads_.start("page reload", [this, label = std::string(label), wait](
                                          std::stop_token stop) {
    if (clock_.sleep_for(wait, stop)) (void)window_->window(label)->reload();
  });
}

void ShellApp::on_window_moment(std::string_view label, WindowMoment moment, std::string_view url) {
  if (moment == WindowMoment::kToolkitUp) return trace_.mark("GTK init");
  if (label != kMainWindow) return;
  const std::string page = page_name(url);
  switch (moment) {
    case WindowMoment::kToolkitUp:
      return;
    case WindowMoment::kMapped:
      return trace_.mark("window mapped");
    case WindowMoment::kDrawnAfterCommit:
      return trace_.mark(page + " painted");
    case WindowMoment::kDrawnAfterLoad:
      return trace_.mark(page + " complete");
  }
}

void ShellApp::on_window_destroyed(std::string_view label) {
  // The customer display goes with the till window.
  if (label == kMainWindow && window_->has_window(kCustomerWindow))
    (void)window_->window(kCustomerWindow)->destroy();
}

}  // namespace larko
