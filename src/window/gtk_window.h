#pragma once

// One window of the GTK shell: a toplevel with one web view, its page's
// bridge, its watchdog and its signal handlers. Internal to src/window; the
// application part (gtk_shell.h) makes and owns these.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/glib_ptr.h"
#include "core/glib_signal.h"
#include "core/log_line.h"
#include "shell/bridge.h"
#include "shell/page_watchdog.h"
#include "window/page_heartbeat.h"
#include "window/gtk_shell.h"

namespace larko {

// No exception may unwind through the toolkit's C frames: the work of each
// callback runs here, and a failure is logged instead of ending the till.
template <class F>
auto guarded(const char* what, F work) noexcept -> decltype(work()) {
  try {
    return work();
  } catch (const std::exception& error) {
    write_diagnostic(std::string("[shell] ") + what + " failed: " + error.what());
  } catch (...) {
    write_diagnostic(std::string("[shell] ") + what + " failed");
  }
  if constexpr (!std::is_void_v<decltype(work())>) return {};
}

/// What every window shares with the application part, which owns it and
/// outlives every window. Used on the toolkit's thread only.
struct WindowShared {
  WindowShared(const AppDescription& app, const AppHooks& hooks, CommandPipeline& commands,
               std::function<void(std::string label)> closed)
      : app(app), hooks(hooks), commands(commands), closed(std::move(closed)) {}

  const AppDescription& app;
  const AppHooks& hooks;
  CommandPipeline& commands;
  GRefPtr<GtkApplication> application;
  /// One context, and so one network process, for every window.
  GRefPtr<WebKitWebContext> context;
  /// Whether pages are composited (decided before the toolkit starts).
  bool compositing = true;
  /// Called as window `label` is destroyed: the application forgets it,
  /// which destroys its GtkPageWindow, then tells the hook.
  std::function<void(std::string label)> closed;

  /// Where the answers to pages are made. One for the shell's life, made at
  /// the first answer: a JavaScript machine per answer would be made and
  /// torn down for every call.
  JSCContext* replies();

 private:
  GRefPtr<JSCContext> replies_;
};

/// One toolkit window with its web view. Built hidden and connected; open()
/// then loads its page and shows it. Its signal handlers are connected with
/// the window as their data and are disconnected when it goes, as is its
/// watchdog, so none of them can reach it once it is gone. The toolkit owns
/// the widgets. Toolkit's thread only.
class GtkPageWindow {
 public:
  GtkPageWindow(WindowShared& shared, const WindowDescription& description);
  ~GtkPageWindow();
  GtkPageWindow(const GtkPageWindow&) = delete;
  GtkPageWindow& operator=(const GtkPageWindow&) = delete;

  /// Starts loading `url` (an embedded page's name or an absolute address)
  /// and shows the window when `visible`.
  void open(const std::string& url, bool visible);

  const std::string& label() const { return label_; }
  GtkWindow* window() const { return GTK_WINDOW(window_); }
  WebKitWebView* view() const { return view_; }
  /// The address the view shows; empty when it shows none.
  std::string url() const;

  /// Runs `script` in the page now, or once the page that is loading has
  /// loaded, so that a message for the splash page is not lost on the blank
  /// page before it.
  void evaluate_script(std::string_view script);
  /// Loads `url` as the shell's own navigation (which the page may not
  /// refuse, unlike its own).
  void navigate(std::string_view url);

 private:
  void connect(gpointer instance, const char* signal, GCallback handler, bool after = false);
  void connect_signals(WebKitUserContentManager* content);
  void load_changed(WebKitLoadEvent event);
  void document_committed();
  void tell_at_next_draw(WindowMoment moment);
  void handle_call(std::string_view message, std::function<void(std::string)> reply);
  void watch_page();

  // The signal handlers; `data` is the window.
  static gboolean on_script_message(WebKitUserContentManager* manager, JSCValue* value,
                                    WebKitScriptMessageReply* reply, gpointer data);
  static gboolean on_decide_policy(WebKitWebView* view, WebKitPolicyDecision* decision,
                                   WebKitPolicyDecisionType type, gpointer data);
  static void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data);
  static void on_page_process_ended(WebKitWebView* view, WebKitWebProcessTerminationReason reason,
                                    gpointer data);
  static void on_destroy(GtkWidget* window, gpointer data);
  static void on_realize(GtkWidget* window, gpointer data);
  static gboolean on_mapped(GtkWidget* window, GdkEvent* event, gpointer data);
  static gboolean on_drawn(GtkWidget* view, cairo_t* cairo, gpointer data);
  static gboolean on_watchdog_tick(gpointer data);
  static gboolean on_page_message(WebKitWebView* view, WebKitUserMessage* message, gpointer data);
  // What a browser offers a page and a till must not.
  static gboolean refuse_full_screen(WebKitWebView* view, gpointer data);
  static gboolean refuse_print(WebKitWebView* view, WebKitPrintOperation* print, gpointer data);
  static gboolean refuse_file_chooser(WebKitWebView* view, WebKitFileChooserRequest* request,
                                      gpointer data);
  static gboolean refuse_color_chooser(WebKitWebView* view, WebKitColorChooserRequest* request,
                                       gpointer data);
  static gboolean refuse_context_menu(WebKitWebView* view, WebKitContextMenu* menu, GdkEvent* event,
                                      WebKitHitTestResult* hit, gpointer data);

  WindowShared& shared_;
  const std::string label_;
  GtkWidget* window_ = nullptr;  // owned by the toolkit
  WebKitWebView* view_ = nullptr;
  std::vector<std::string> pending_scripts_;  // run when the current load finishes
  ShownDocument document_;                    // its bridge's token and where it was committed
  std::string shell_navigation_;              // the shell's own navigation under way, if any
  /// The page process's sign of life, asked for once a second; shared with
  /// the questions in flight, which may answer after the window is gone.
  std::shared_ptr<PageWatchdog> watchdog_ = std::make_shared<PageWatchdog>();
  guint watchdog_timer_ = 0;
  /// The page process's heartbeat socket, once it has sent it: the
  /// question goes there instead of by script.
  PageHeartbeat heartbeat_{[watchdog = watchdog_](std::uint8_t byte) {
    watchdog->answered_low_byte(byte);
  }};
  // Told at the view's next draw, each with the address it concerns.
  std::vector<std::pair<WindowMoment, std::string>> draw_moments_;
  /// Expires with the window: a handler that calls a hook looks at it
  /// before it touches the window again, since the hook may have closed it.
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  std::vector<GSignalConnection> signals_;
};

}  // namespace larko
