#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "shell/command_pipeline.h"
#include "shell/engine_policy.h"
#include "shell/page_recovery.h"
#include "shell/window_shell.h"

namespace larko {

class GtkPageWindow;

/// What the application is made of: its single-instance name and the
/// windows created at start.
/// Where the page processes' extension lives, from the executable's folder.
inline constexpr char kPageExtensionFolder[] = "resources/page-extension";
inline constexpr char kPageExtensionFile[] = "liblarko-page.so";

struct AppDescription {
  std::string app_id;
  std::vector<WindowDescription> windows;
  /// Lets a WebDriver session drive the till window (kMainWindow). Off in the field:
  /// without it no automation session can attach.
  bool automation = false;
  /// The engine's context menu (Back, Reload, …). Off in a kiosk.
  bool context_menu = false;
  /// Accelerated compositing of pages, forced on or off for support. Unset:
  /// on only where a graphics processor draws; with software rendering it
  /// costs memory in every process and gains nothing.
  std::optional<bool> compositing;
  /// The program name, also the windows' class, which desktops match with
  /// the StartupWMClass of the menu entry. Empty: the toolkit's default.
  std::string program_name;
  /// How pages reach the network: the till's own addresses always direct.
  ProxyPlan proxy;
  /// Page processes run in the engine's sandbox.
  bool sandbox = false;
  /// Where pages keep what they store (storage, caches): a folder of this
  /// run only, which the caller empties before and after it. Its quotas
  /// bound what one origin, and all of them together, may keep there.
  std::filesystem::path page_data;
  std::uint64_t origin_quota_bytes = 16 << 20;
  std::uint64_t total_quota_bytes = 64 << 20;
  /// The folder of the page processes' extension (the page watchdog's
  /// heartbeat); empty: none, and the watchdog asks by script.
  std::filesystem::path page_extensions;
  /// Tells the hook `window_moment` when the toolkit is up, windows are
  /// mapped and pages are drawn; off, nothing is watched for it.
  bool watch_moments = false;
};

/// Moments of the windows' lives that the start-up timeline notes.
enum class WindowMoment {
  kToolkitUp,         ///< the toolkit has opened the display
  kMapped,            ///< the window is on the screen
  kDrawnAfterCommit,  ///< the view drew for the first time since its document was committed
  kDrawnAfterLoad,    ///< the view drew for the first time since its document loaded
};

/// What happens to the page of a web view, in the order the engine tells.
enum class PageEvent {
  kDecided,     ///< a navigation may start (main frame or a frame inside it)
  kStarted,     ///< the main frame started loading (the provisional address)
  kRedirected,  ///< the main frame's load was redirected
  kCommitted,   ///< a new document replaced the old one
  kFinished,    ///< the main frame's load ended: loaded, failed or cancelled
};

/// Hooks the shell's logic plugs into the window shell. All run on the
/// toolkit's thread.
struct AppHooks {
  /// A page event of the web view in window `label`, with the address it
  /// concerns.
  std::function<void(std::string_view label, PageEvent event, std::string_view url)> page_event;
  /// The page process of the web view in window `label` ended; the view
  /// shows nothing until it loads a page again.
  std::function<void(std::string_view label, PageEnd why)> page_process_ended;
  /// A window was destroyed.
  std::function<void(std::string_view label)> window_destroyed;
  /// Runs once the first windows exist.
  std::function<void()> started;
  /// A moment of window `label` (empty for the toolkit) showing `url`, when
  /// the description asks for them.
  std::function<void(std::string_view label, WindowMoment moment, std::string_view url)>
      window_moment;
};

/// The window shell over GTK 3 and WebKitGTK, its application part: one
/// GtkApplication (single instance on the session bus), the web context
/// its windows share, with the embedded pages on the "larko" scheme, and
/// the windows by label (GtkPageWindow, gtk_window.h: one web view each and
/// its end of the command bridge, which hands every call to `commands`; it
/// must outlive the shell).
class GtkShell final : public WindowSet, public Displays, public AppLifecycle {
 public:
  using Result = ShellWindow::Result;

  GtkShell(AppDescription description, AppHooks hooks, CommandPipeline& commands);
  ~GtkShell() override;

  /// Runs the application; returns its exit status. A second instance hands
  /// over to the first and returns at once.
  int run(int argc, char** argv);
  /// True when the application ended through restart().
  bool restart_requested() const { return restart_requested_; }

  bool has_window(std::string_view label) override;
  Result create_window(const WindowDescription& description) override;
  std::unique_ptr<ShellWindow> window(std::string_view label) override;

  std::expected<std::vector<Monitor>, std::string> monitors() override;
  std::expected<std::optional<Monitor>, std::string> primary_monitor() override;
  std::expected<std::optional<Monitor>, std::string> window_monitor(
      std::string_view label) override;
  void exit(int status) override;
  void restart() override;

 private:
  class Handle;
  struct Impl;
  /// The application's and the web context's signal handlers.
  struct Signals;

  /// Runs `work` on the toolkit's thread and gives back its result.
  template <class F>
  auto on_main(F work) -> decltype(work());
  /// Runs `work` on window `label` on the toolkit's thread; fails with "no
  /// window labelled …" when there is none.
  template <class F>
  auto on_window(std::string_view label, F work) -> decltype(work(std::declval<GtkPageWindow&>()));
  GtkPageWindow* find(std::string_view label);
  Result create_window_now(const WindowDescription& description);
  /// The web context every window shares, made with the first window.
  void make_context();
  void allow_automation();
  /// Forgets window `label`, which the toolkit is destroying, and tells the hook.
  void window_closed(std::string label);

  AppDescription description_;
  AppHooks hooks_;
  CommandPipeline& commands_;
  std::unique_ptr<Impl> impl_;
  /// The open windows; each goes as the toolkit destroys it, and all of
  /// them before what they share (in impl_).
  std::map<std::string, std::unique_ptr<GtkPageWindow>, std::less<>> windows_;
  /// Requested once the event loop has ended: calls from other threads no
  /// longer wait for it.
  std::stop_source loop_ended_;
  std::atomic<bool> restart_requested_{false};
  int exit_status_ = 0;
  bool started_ = false;
};

}  // namespace larko
