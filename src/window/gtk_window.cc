#include "window/gtk_window.h"

#include <gio/gunixfdlist.h>

#ifdef GDK_WINDOWING_WAYLAND
#include <gdk/gdkwayland.h>
#endif

#include <chrono>

#include "core/crypto.h"
#include "window/webkit_ptr.h"

namespace larko {
namespace {

constexpr char kOrigin[] = "larko://app/";
constexpr char kBridgeWorld[] = "larko-bridge";

std::string resource_text(const char* path) {
  GUniquePtr<GBytes> bytes(g_resources_lookup_data(path, G_RESOURCE_LOOKUP_FLAGS_NONE, nullptr));
  if (!bytes) return {};
  gsize size = 0;
  const char* data = static_cast<const char*>(g_bytes_get_data(bytes.get(), &size));
  return std::string(data, size);
}

std::string page_address(const std::string& url) {
  if (url.find("://") != std::string::npos) return url;
  return kOrigin + url;
}

/// True for an answer the server wants saved rather than shown.
bool is_attachment(WebKitURIResponse* response) {
  SoupMessageHeaders* headers = webkit_uri_response_get_http_headers(response);
  if (!headers) return false;
  char* disposition = nullptr;
  if (!soup_message_headers_get_content_disposition(headers, &disposition, nullptr)) return false;
  GUniquePtr<char> owned(disposition);
  return g_ascii_strcasecmp(disposition, "attachment") == 0;
}

// A page's own workers would outlive it and answer in its place for its
// origin, even after the shell proved the service there: none run.
void turn_off_features(WebKitSettings* settings) {
  WebKitFeatureList* features = webkit_settings_get_all_features();
  for (gsize i = 0; i < webkit_feature_list_get_length(features); ++i) {
    WebKitFeature* feature = webkit_feature_list_get(features, i);
    if (std::string_view(webkit_feature_get_identifier(feature)) == "ServiceWorkers")
      webkit_settings_set_feature_enabled(settings, feature, FALSE);
  }
  webkit_feature_list_unref(features);
}

// The view's content manager, with the bridge's two scripts (top frame
// only: frames inside a page never get the bridge) and its message handler,
// registered in the bridge's world only, so page scripts cannot post to it.
GRefPtr<WebKitUserContentManager> bridge_content() {
  GRefPtr<WebKitUserContentManager> content =
      GRefPtr<WebKitUserContentManager>::adopt(webkit_user_content_manager_new());
  const std::string page_script = resource_text("/app/larko/bridge/bridge-page.js");
  const std::string world_script = resource_text("/app/larko/bridge/bridge-world.js");
  GUniquePtr<WebKitUserScript> page(
      webkit_user_script_new(page_script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr));
  GUniquePtr<WebKitUserScript> world(webkit_user_script_new_for_world(
      world_script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, kBridgeWorld, nullptr, nullptr));
  webkit_user_content_manager_add_script(content.get(), page.get());
  webkit_user_content_manager_add_script(content.get(), world.get());
  webkit_user_content_manager_register_script_message_handler_with_reply(content.get(), "larko",
                                                                         kBridgeWorld);
  return content;
}

}  // namespace

JSCContext* WindowShared::replies() {
  if (!replies_) replies_ = GRefPtr<JSCContext>::adopt(jsc_context_new());
  return replies_.get();
}

GtkPageWindow::GtkPageWindow(WindowShared& shared, const WindowDescription& d)
    : shared_(shared), label_(d.label) {
  GRefPtr<WebKitUserContentManager> content = bridge_content();
  view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", shared_.context.get(),
                                       "user-content-manager", content.get(),
                                       "is-controlled-by-automation",
                                       shared_.app.automation && d.label == kMainWindow, nullptr));
  WebKitSettings* settings = webkit_web_view_get_settings(view_);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_enable_page_cache(settings, FALSE);
  turn_off_features(settings);
  // No element of a page goes full screen either: the view itself refuses
  // to take its window full screen (enter-fullscreen), but the engine would
  // still fill the view with the element, a fake till screen included.
  webkit_settings_set_enable_fullscreen(settings, FALSE);
  if (!shared_.compositing)
    webkit_settings_set_hardware_acceleration_policy(settings,
                                                     WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);

  window_ = gtk_application_window_new(shared_.application.get());
  GtkWindow* gtk_window = GTK_WINDOW(window_);
  gtk_window_set_title(gtk_window, d.title.c_str());
  gtk_window_set_default_size(gtk_window, d.width, d.height);
  if (d.min_width > 0 || d.min_height > 0) {
    GdkGeometry hints{};
    hints.min_width = d.min_width;
    hints.min_height = d.min_height;
    gtk_window_set_geometry_hints(gtk_window, nullptr, &hints, GDK_HINT_MIN_SIZE);
  }
  if (d.centered) gtk_window_set_position(gtk_window, GTK_WIN_POS_CENTER);
  gtk_window_set_decorated(gtk_window, d.decorations);
  if (!d.focused) {
    gtk_window_set_accept_focus(gtk_window, FALSE);
    gtk_window_set_focus_on_map(gtk_window, FALSE);
    gtk_widget_set_can_focus(GTK_WIDGET(view_), FALSE);
  }
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
  gtk_widget_show(GTK_WIDGET(view_));
  connect_signals(content.get());
  watchdog_timer_ = g_timeout_add_seconds(1, on_watchdog_tick, this);
}

GtkPageWindow::~GtkPageWindow() {
  // The signal connections go with signals_; the timer goes here.
  if (watchdog_timer_ != 0) g_source_remove(watchdog_timer_);
}

void GtkPageWindow::connect(gpointer instance, const char* signal, GCallback handler, bool after) {
  signals_.push_back(after ? GSignalConnection::connect_after(instance, signal, handler, this)
                           : GSignalConnection::connect(instance, signal, handler, this));
}

void GtkPageWindow::connect_signals(WebKitUserContentManager* content) {
  connect(content, "script-message-with-reply-received::larko", G_CALLBACK(on_script_message));
  connect(view_, "decide-policy", G_CALLBACK(on_decide_policy));
  // What a browser offers a page and a till must not: print dialogs, file
  // choosers, colour pickers and full screen would let any page cover the
  // till screen or reach the file system. No command of the till asks for
  // them, so every page is refused.
  connect(view_, "enter-fullscreen", G_CALLBACK(refuse_full_screen));
  connect(view_, "print", G_CALLBACK(refuse_print));
  connect(view_, "run-file-chooser", G_CALLBACK(refuse_file_chooser));
  connect(view_, "run-color-chooser", G_CALLBACK(refuse_color_chooser));
  if (!shared_.app.context_menu) connect(view_, "context-menu", G_CALLBACK(refuse_context_menu));
  connect(view_, "load-changed", G_CALLBACK(on_load_changed));
  connect(view_, "web-process-terminated", G_CALLBACK(on_page_process_ended));
  connect(view_, "user-message-received", G_CALLBACK(on_page_message));
  connect(window_, "destroy", G_CALLBACK(on_destroy));
#ifdef GDK_WINDOWING_WAYLAND
  // On Wayland desktops match a window with its menu entry by the app id,
  // which the toolkit would take from the single-instance name; the entry
  // is named after the program, as the window class is on X11.
  if (!shared_.app.program_name.empty()) connect(window_, "realize", G_CALLBACK(on_realize), true);
#endif
  if (shared_.app.watch_moments) {
    connect(window_, "map-event", G_CALLBACK(on_mapped));
    // After the view has drawn: what it drew is on the screen.
    connect(view_, "draw", G_CALLBACK(on_drawn), true);
  }
}

void GtkPageWindow::open(const std::string& url, bool visible) {
  webkit_web_view_load_uri(view_, page_address(url).c_str());
  if (visible) gtk_widget_show(window_);
}

std::string GtkPageWindow::url() const {
  const char* uri = webkit_web_view_get_uri(view_);
  return uri ? uri : "";
}

void GtkPageWindow::evaluate_script(std::string_view script) {
  if (webkit_web_view_is_loading(view_))
    pending_scripts_.emplace_back(script);
  else
    webkit_web_view_evaluate_javascript(view_, script.data(), static_cast<gssize>(script.size()),
                                        nullptr, nullptr, nullptr, nullptr, nullptr);
}

void GtkPageWindow::navigate(std::string_view url) {
  shell_navigation_ = std::string(url);
  webkit_web_view_load_uri(view_, shell_navigation_.c_str());
}

// ---- Signal handlers ------------------------------------------------------------

gboolean GtkPageWindow::on_script_message(WebKitUserContentManager*, JSCValue* value,
                                          WebKitScriptMessageReply* reply, gpointer data) {
  return guarded("a page's call", [&]() -> gboolean {
    auto* self = static_cast<GtkPageWindow*>(data);
    GUniquePtr<char> text(jsc_value_is_string(value) ? jsc_value_to_string(value) : g_strdup(""));
    // Answered later, possibly after other calls: keep a reference. Copies
    // of the answer callback may end on a worker, but the reply object is
    // the toolkit's: it is let go there.
    auto held = std::shared_ptr<WebKitScriptMessageReply>(
        webkit_script_message_reply_ref(reply), [](WebKitScriptMessageReply* reply) {
          g_main_context_invoke(
              nullptr,
              [](gpointer p) -> gboolean {
                webkit_script_message_reply_unref(static_cast<WebKitScriptMessageReply*>(p));
                return G_SOURCE_REMOVE;
              },
              reply);
        });
    JSCContext* replies = self->shared_.replies();
    self->handle_call(text.get(), [held, replies](std::string answer) {
      GRefPtr<JSCValue> result =
          GRefPtr<JSCValue>::adopt(jsc_value_new_string(replies, answer.c_str()));
      webkit_script_message_reply_return_value(held.get(), result.get());
    });
    return TRUE;
  });
}

gboolean GtkPageWindow::on_decide_policy(WebKitWebView* view, WebKitPolicyDecision* decision,
                                         WebKitPolicyDecisionType type, gpointer data) {
  return guarded("a navigation decision", [&]() -> gboolean {
    auto* self = static_cast<GtkPageWindow*>(data);
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
      webkit_policy_decision_ignore(decision);  // one window per label
      return TRUE;
    }
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
      WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
          WEBKIT_NAVIGATION_POLICY_DECISION(decision));
      const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
      const std::string target = uri ? uri : "";
      const char* shown = webkit_web_view_get_uri(view);
      if (!may_open(target, shown ? shown : "", self->shell_navigation_)) {
        write_diagnostic("[shell] a web page may not open " + target);
        webkit_policy_decision_ignore(decision);
        return TRUE;
      }
      if (self->shared_.hooks.page_event)
        self->shared_.hooks.page_event(self->label_, PageEvent::kDecided, target);
      return FALSE;  // the engine's own rules decide
    }
    auto* answer = WEBKIT_RESPONSE_POLICY_DECISION(decision);
    WebKitURIResponse* response = webkit_response_policy_decision_get_response(answer);
    if (is_attachment(response)) {
      const char* uri = webkit_uri_response_get_uri(response);
      write_diagnostic(std::string("[shell] a download was refused: ") + (uri ? uri : ""));
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    return FALSE;  // shown when the engine can show it, else ignored
  });
}

void GtkPageWindow::on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  guarded("a page load", [&] { static_cast<GtkPageWindow*>(data)->load_changed(event); });
}

void GtkPageWindow::on_page_process_ended(WebKitWebView*, WebKitWebProcessTerminationReason reason,
                                          gpointer data) {
  guarded("an ended page process", [&] {
    auto* self = static_cast<GtkPageWindow*>(data);
    PageEnd why = reason == WEBKIT_WEB_PROCESS_CRASHED                 ? PageEnd::kCrashed
                  : reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? PageEnd::kMemoryLimit
                                                                       : PageEnd::kOther;
    if (self->watchdog_->ending()) why = PageEnd::kUnresponsive;
    self->watchdog_->restart();
    self->heartbeat_.close();
    self->pending_scripts_.clear();
    if (self->shared_.hooks.page_process_ended)
      self->shared_.hooks.page_process_ended(self->label_, why);
  });
}

void GtkPageWindow::on_destroy(GtkWidget*, gpointer data) {
  guarded("a closed window", [&] {
    // This destroys the window: nothing of it is touched afterwards.
    auto* self = static_cast<GtkPageWindow*>(data);
    self->shared_.closed(self->label_);
  });
}

void GtkPageWindow::on_realize(GtkWidget* window, gpointer data) {
#ifdef GDK_WINDOWING_WAYLAND
  GdkWindow* surface = gtk_widget_get_window(window);
  if (surface && GDK_IS_WAYLAND_WINDOW(surface))
    gdk_wayland_window_set_application_id(
        surface, static_cast<GtkPageWindow*>(data)->shared_.app.program_name.c_str());
#else
  (void)window;
  (void)data;
#endif
}

gboolean GtkPageWindow::on_mapped(GtkWidget*, GdkEvent*, gpointer data) {
  guarded("a mapped window", [&] {
    auto* self = static_cast<GtkPageWindow*>(data);
    if (self->shared_.hooks.window_moment)
      self->shared_.hooks.window_moment(self->label_, WindowMoment::kMapped, self->url());
  });
  return FALSE;
}

gboolean GtkPageWindow::on_drawn(GtkWidget*, cairo_t*, gpointer data) {
  guarded("a drawn page", [&] {
    auto* self = static_cast<GtkPageWindow*>(data);
    if (self->draw_moments_.empty() || !self->shared_.hooks.window_moment) return;
    auto moments = std::move(self->draw_moments_);
    self->draw_moments_.clear();
    const AppHooks& hooks = self->shared_.hooks;
    const std::string label = self->label_;
    for (const auto& [moment, url] : moments) hooks.window_moment(label, moment, url);
  });
  return FALSE;
}

gboolean GtkPageWindow::on_watchdog_tick(gpointer data) {
  // Removed with the window, so it runs for as long as the window lives.
  guarded("the page watchdog", [&] { static_cast<GtkPageWindow*>(data)->watch_page(); });
  return G_SOURCE_CONTINUE;
}

gboolean GtkPageWindow::on_page_message(WebKitWebView*, WebKitUserMessage* message,
                                        gpointer data) {
  return guarded("a page process's message", [&]() -> gboolean {
    if (g_strcmp0(webkit_user_message_get_name(message), kHeartbeatMessage) != 0) return FALSE;
    auto* self = static_cast<GtkPageWindow*>(data);
    GUnixFDList* fds = webkit_user_message_get_fd_list(message);
    if (fds && g_unix_fd_list_get_length(fds) == 1 &&
        self->heartbeat_.adopt(UniqueFd(g_unix_fd_list_get(fds, 0, nullptr))))
      write_diagnostic("[shell] the page process of window " + self->label_ +
                       " answers the watchdog on its heartbeat socket");
    return TRUE;
  });
}

gboolean GtkPageWindow::refuse_full_screen(WebKitWebView*, gpointer) { return TRUE; }

gboolean GtkPageWindow::refuse_print(WebKitWebView*, WebKitPrintOperation*, gpointer) {
  return TRUE;
}

gboolean GtkPageWindow::refuse_file_chooser(WebKitWebView*, WebKitFileChooserRequest* request,
                                            gpointer) {
  webkit_file_chooser_request_cancel(request);
  return TRUE;
}

gboolean GtkPageWindow::refuse_color_chooser(WebKitWebView*, WebKitColorChooserRequest* request,
                                             gpointer) {
  webkit_color_chooser_request_cancel(request);
  return TRUE;
}

gboolean GtkPageWindow::refuse_context_menu(WebKitWebView*, WebKitContextMenu*, GdkEvent*,
                                            WebKitHitTestResult*, gpointer) {
  return TRUE;
}

// ---- What the handlers do ---------------------------------------------------------

void GtkPageWindow::load_changed(WebKitLoadEvent event) {
  const std::string url = this->url();
  // load-changed speaks of the main frame only, unlike the policy
  // decisions, which frames inside the page raise too.
  const std::weak_ptr<bool> alive = alive_;
  const AppHooks& hooks = shared_.hooks;
  const std::string label = label_;
  auto tell = [&](PageEvent page_event) {
    if (hooks.page_event) hooks.page_event(label, page_event, url);
  };
  switch (event) {
    case WEBKIT_LOAD_STARTED:
      tell(PageEvent::kStarted);
      break;
    case WEBKIT_LOAD_REDIRECTED:
      tell(PageEvent::kRedirected);
      break;
    case WEBKIT_LOAD_COMMITTED:
      if (shared_.app.watch_moments) tell_at_next_draw(WindowMoment::kDrawnAfterCommit);
      watchdog_->restart();
      document_committed();
      tell(PageEvent::kCommitted);
      break;
    case WEBKIT_LOAD_FINISHED: {
      if (shared_.app.watch_moments) tell_at_next_draw(WindowMoment::kDrawnAfterLoad);
      tell(PageEvent::kFinished);
      // The hook may have closed the window.
      if (alive.expired()) return;
      std::vector<std::string> scripts = std::move(pending_scripts_);
      pending_scripts_.clear();
      for (const std::string& script : scripts)
        webkit_web_view_evaluate_javascript(view_, script.c_str(), -1, nullptr, nullptr, nullptr,
                                            nullptr, nullptr);
      break;
    }
  }
}

void GtkPageWindow::document_committed() {
  // A fresh token for the new document, held in its bridge's own world: calls
  // from any earlier document no longer match it. Its calls are judged by
  // the address it was committed at, not by where the view is going next.
  document_.token = random_hex(16);
  document_.url = url();
  // A document that may call nothing is answered by its own bridge, so a
  // page without rights cannot make the shell read anything at all.
  const bool may_call = shared_.commands.grants_any(label_, document_.url);
  const std::string script = "globalThis.__larkoToken = '" + document_.token +
                             "'; globalThis.__larkoMayCall = " + (may_call ? "true" : "false") +
                             "; if (globalThis.__larkoFlush) globalThis.__larkoFlush();";
  webkit_web_view_evaluate_javascript(view_, script.c_str(), -1, kBridgeWorld, nullptr, nullptr,
                                      nullptr, nullptr);
}

void GtkPageWindow::tell_at_next_draw(WindowMoment moment) {
  // The address now: by the draw the view may already be on its way to
  // another page.
  draw_moments_.emplace_back(moment, url());
}

void GtkPageWindow::handle_call(std::string_view message, std::function<void(std::string)> reply) {
  const BridgeFrame frame = read_bridge_frame(message);
  const PageCaller caller = bridge_caller(label_, frame, document_);
  // The reply may come from any thread; it goes out on the toolkit's thread.
  shared_.commands.handle(frame.call, caller, [reply](std::string text) {
    if (g_main_context_is_owner(g_main_context_default())) {
      reply(std::move(text));
      return;
    }
    auto* pending = new std::function<void()>([reply, text = std::move(text)] { reply(text); });
    g_main_context_invoke_full(
        nullptr, G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
          guarded("an answer to a page", [&] { (*static_cast<std::function<void()>*>(data))(); });
          return G_SOURCE_REMOVE;
        },
        pending, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
  });
}

// The page process's sign of life, asked for once a second (PageWatchdog
// decides when to ask and when to give up): a byte on the page process's
// heartbeat socket, whose answer is read here a second later, or, until the
// process has sent it, a script.
void GtkPageWindow::watch_page() {
  heartbeat_.collect();
  switch (watchdog_->tick(std::chrono::steady_clock::now())) {
    case PageWatchdog::Action::kWait:
      return;
    case PageWatchdog::Action::kEnd:
      webkit_web_view_terminate_web_process(view_);
      return;
    case PageWatchdog::Action::kAsk:
      break;
  }
  if (heartbeat_.ask(static_cast<std::uint8_t>(watchdog_->asked()))) return;
  struct Question {
    std::shared_ptr<PageWatchdog> watchdog;
    std::uint64_t serial;
  };
  webkit_web_view_evaluate_javascript(
      view_, "0", -1, nullptr, nullptr, nullptr,
      +[](GObject* view, GAsyncResult* result, gpointer data) {
        std::unique_ptr<Question> question(static_cast<Question*>(data));
        // Any answer counts, an error too: the process is alive to give it.
        GError* error = nullptr;
        GRefPtr<JSCValue> value = GRefPtr<JSCValue>::adopt(
            webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), result, &error));
        GUniquePtr<GError> held(error);
        question->watchdog->answered(question->serial);
      },
      new Question{watchdog_, watchdog_->asked()});
}

}  // namespace larko
