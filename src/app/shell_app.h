#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/clock.h"
#include "core/env.h"
#include "core/files.h"
#include "core/keeper_channel.h"
#include "core/log_line.h"
#include "core/start_trace.h"
#include "core/thread_group.h"
#include "fingerprint/access.h"
#include "shell/command_pipeline.h"
#include "shell/page_recovery.h"
#include "shell/page_trust.h"
#include "shell/runtime_file.h"
#include "shell/sidecar.h"
#include "shell/startup.h"
#include "updater/context.h"
#include "updater/control.h"
#include "updater/install.h"
#include "updater/updater.h"
#include "window/gtk_shell.h"

namespace larko {

/// What the shell reads of the machine, once, as it starts: the
/// environment, and the facts derived from it that its parts share.
struct MachineFacts {
  explicit MachineFacts(const Environment& env);

  const Environment& env;
  Machine machine;
  /// The application image the shell runs from (APPIMAGE); nothing when it
  /// was installed some other way, and then its package manager updates it.
  std::optional<std::string> appimage;
  /// The running executable; nothing when it cannot be named.
  std::optional<std::string> executable;
  /// The resource directory: the executable's, which holds the agent, the
  /// till screens and the module; the reason when it cannot be named.
  std::expected<std::filesystem::path, std::string> resources;
  std::filesystem::path updates;  ///< the updates folder
  std::string version;            ///< this build's version
};

/// The shell mode's application. Its parts are members in the order they
/// are built, each after what it uses: the machine's facts, the shell's log
/// file, the clock, the agent handle, the trust state, the update control,
/// the page recovery, the command pipeline, the thread group and the
/// window. run() builds the window and runs its event loop; stop() ends the
/// parts in order (below).
/// The command handlers, start-up steps and window hooks are its own
/// member functions.
class ShellApp final : private StartupSteps {
 public:
  explicit ShellApp(const Environment& env);
  ~ShellApp() override;
  ShellApp(const ShellApp&) = delete;
  ShellApp& operator=(const ShellApp&) = delete;

  /// Runs the shell; gives the exit status. A restart of the window shell
  /// replaces the process instead of returning.
  int run(int argc, char** argv);

  /// Ends what runs beside the window, in this order: the device agent,
  /// then the stop of every thread (the updater's, the probe's, the
  /// supervisor's, blocking commands, relaunches), which are then joined,
  /// and last the window. Called after the event loop has ended.
  void stop();

 private:
  // ---- Start-up steps.
  void sync_autostart(const Json& config) override;
  std::expected<void, std::string> prepare_agent(const DeviceConfig& config,
                                                 const std::filesystem::path& resources) override;
  std::expected<void, std::string> start_supervisor() override;
  void start_updater(const DeviceConfig& config, const std::filesystem::path& log) override;
  void start_fallback_updater(const std::filesystem::path& log) override;
  std::expected<void, std::string> start_probe(const DeviceConfig& config,
                                               const std::string& screen_path) override;

  // ---- Commands, one member each; the table is command_table().
  CommandTable command_table();
  void setup_context(const CommandCall& call, Responder respond);
  void setup_save(const CommandCall& call, Responder respond);
  void reset_device(const CommandCall& call, Responder respond);
  void restart_app(const CommandCall& call, Responder respond);
  void customer_display(const CommandCall& call, Responder respond);
  void fingerprint_allow(const CommandCall& call, Responder respond);
  void update_now(const CommandCall& call, Responder respond);
  void update_status(const CommandCall& call, Responder respond);
  void support_bundle(const CommandCall& call, Responder respond);

  // ---- Window hooks.
  AppHooks hooks();
  void on_started();
  void on_page_event(std::string_view label, PageEvent event, std::string_view url);
  void on_page_process_ended(std::string_view label, PageEnd why);
  void on_window_destroyed(std::string_view label);
  void on_window_moment(std::string_view label, WindowMoment moment, std::string_view url);

  AppDescription app_description();
  /// After an installation: a new shell from the new image once this one
  /// has ended, seen through its trial.
  std::function<void(const updater::TrialWatch&)> relauncher();
  /// Builds the updater's context from the machine's facts, once the
  /// start-up names the update log, and keeps it (with its http client).
  const updater::UpdateContext& update_context(const std::filesystem::path& log);
  /// A version on trial is confirmed once it has shown its first page.
  void confirm_first_page(std::string_view label);

  /// The channel to the keeper, taken first of all so that nothing started
  /// inherits it; outlives every thread (relaunches ask through it).
  KeeperChannel keeper_;
  const MachineFacts facts_;
  /// The start-up timeline (LARKO_TRACE_START=1); outlives every thread.
  StartTrace trace_;
  /// The shell's diagnostics also go to its log file while the application
  /// lives: in the device folder when the configuration loads, else in the
  /// data root. Built before anything that logs, and gone after every
  /// thread has been joined.
  DiagnosticFile log_file_;
  /// What pages store, for this run only; outlives the window.
  std::optional<RunFolder> page_data_;
  SystemClock clock_;
  std::shared_ptr<Sidecar> sidecar_ = std::make_shared<Sidecar>();
  NavigationWatcher watcher_{*sidecar_};
  /// The updater's control state, shared by the update commands and the
  /// updater thread that fills it in.
  updater::Control control_;
  std::shared_ptr<PageRecovery> recovery_ = std::make_shared<PageRecovery>();
  fingerprint::AllowGate fingerprint_gate_;
  CommandPipeline commands_;
  ThreadGroup threads_;
  std::unique_ptr<GtkShell> window_;

  // What the start-up sequence learns, on the window's thread.
  AgentLaunch launch_;
  bool probing_ = false;
  /// Without a usable configuration any page the main window shows
  /// confirms a version on trial, not only the proven till screen.
  bool confirms_on_any_page_ = false;
  bool confirmed_ = false;
  /// The updater thread's transfers and facts: built by update_context(),
  /// borrowed by the updater thread, which the group joins before they go.
  std::optional<updater::CurlHttpClient> update_http_;
  std::optional<updater::UpdateContext> update_context_;
  /// The updater thread's handle; the thread itself is one of the group's.
  std::unique_ptr<updater::UpdaterThread> updater_;
  bool stopped_ = false;
};

}  // namespace larko
