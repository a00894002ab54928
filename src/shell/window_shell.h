#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"

namespace larko {

/// A window built from a static description.
struct WindowDescription {
  std::string label;
  std::string title;
  std::string url;                ///< an embedded page name ("index.html") or an absolute address
  int width = 800, height = 600;  ///< logical pixels
  int min_width = 0, min_height = 0;  ///< 0: none
  bool centered = false;
  bool visible = true;
  bool decorations = true;
  bool focused = true;  ///< the window and its web view may take the keyboard focus
};

/// A monitor in physical pixels.
struct Monitor {
  int x = 0, y = 0, width = 0, height = 0;
  bool operator==(const Monitor&) const = default;
};

/// Who may call which commands: pages in the window `label` whose address
/// matches one of `urls` get the `permissions` ("allow-…" or "deny-…").
/// A pattern is an absolute address whose path may end in "*"; the embedded
/// pages are matched by kEmbeddedPages.
struct Capability {
  std::string identifier;
  std::string label;
  std::vector<std::string> urls;
  std::vector<std::string> permissions;
};

/// One command call from a page, as the native side sees it.
struct CommandCall {
  std::string command;
  Json args;                            ///< always an object
  std::string label;                    ///< the calling web view's window label
  std::optional<std::string> page_url;  ///< its current address, when it can be read
};

using CommandResult = std::expected<Json, std::string>;
/// Answers a call; may be called once, from any thread.
using Responder = std::function<void(CommandResult)>;
using CommandHandler = std::function<void(const CommandCall&, Responder)>;

/// One window of the shell, named by its label. A handle holds no pointer
/// to the window: each operation finds the window by its label when it
/// runs, and fails with "no window labelled …" once it is gone, so a handle
/// kept after its window closed is safe to use. Every operation may be
/// called from any thread; the real one hands the work to the toolkit's
/// thread and waits for it. Errors are texts.
class ShellWindow {
 public:
  virtual ~ShellWindow() = default;

  using Result = std::expected<void, std::string>;

  virtual Result set_title(std::string_view title) = 0;
  virtual Result set_decorations(bool decorated) = 0;
  virtual Result set_fullscreen(bool fullscreen) = 0;
  /// Full screen on the monitor at `monitor`'s position, through the
  /// toolkit, so that it also works where windows cannot place themselves.
  virtual Result fullscreen_on(const Monitor& monitor) = 0;
  virtual Result maximize() = 0;
  virtual Result show() = 0;
  /// Un-minimises the window and gives it the input focus.
  virtual Result focus() = 0;
  virtual Result move_resize(const Monitor& area) = 0;
  virtual Result evaluate_script(std::string_view script) = 0;
  virtual Result navigate(std::string_view url) = 0;
  /// Loads the window's page again (after its process ended, in a new one).
  virtual Result reload() = 0;
  virtual std::expected<std::string, std::string> current_url() = 0;
  virtual Result open_devtools() = 0;
  virtual Result destroy() = 0;
};

/// The shell's windows, by label, with one web view each. Thread rules as
/// for ShellWindow.
class WindowSet {
 public:
  virtual ~WindowSet() = default;

  virtual bool has_window(std::string_view label) = 0;
  virtual ShellWindow::Result create_window(const WindowDescription& description) = 0;
  /// The handle of window `label`, whether or not it is open now. It may
  /// be used as long as this set lives.
  virtual std::unique_ptr<ShellWindow> window(std::string_view label) = 0;
};

/// The monitors, in physical pixels. Thread rules as for ShellWindow.
class Displays {
 public:
  virtual ~Displays() = default;

  virtual std::expected<std::vector<Monitor>, std::string> monitors() = 0;
  virtual std::expected<std::optional<Monitor>, std::string> primary_monitor() = 0;
  /// The monitor window `label` is on; nothing when that cannot be told.
  virtual std::expected<std::optional<Monitor>, std::string> window_monitor(
      std::string_view label) = 0;
};

/// The application's own end. Thread rules as for ShellWindow.
class AppLifecycle {
 public:
  virtual ~AppLifecycle() = default;

  /// Ends the event loop; the process exits with `status` after the exit hook.
  virtual void exit(int status) = 0;
  /// The window shell's own restart: starts the executable again, then exits.
  virtual void restart() = 0;
};

/// The till window's label, and the customer display's.
inline constexpr char kMainWindow[] = "main";
inline constexpr char kCustomerWindow[] = "customer";

/// The URL pattern that names the shell's embedded pages in a capability.
inline constexpr char kEmbeddedPages[] = "larko://app/*";

}  // namespace larko
