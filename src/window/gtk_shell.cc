#include "window/gtk_shell.h"

#include <dirent.h>
#include <sys/statvfs.h>
#include <gtk/gtk.h>
#include <unistd.h>
#include <webkit2/webkit2.h>
#ifdef GDK_WINDOWING_X11
#include <X11/Xlib.h>
#endif
#ifdef GDK_WINDOWING_WAYLAND
#include <gdk/gdkwayland.h>
#endif

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <stop_token>

#include "core/crypto.h"
#include "core/glib_ptr.h"
#include "core/json.h"
#include "core/log_line.h"
#include "shell/bridge.h"
#include "shell/page_watchdog.h"
#include "window/webkit_ptr.h"

extern "C" void larko_pages_register_resource(void);

namespace larko {
namespace {

constexpr char kScheme[] = "larko";
constexpr char kOrigin[] = "larko://app/";
constexpr char kPagesResource[] = "/app/larko/pages/";
constexpr char kBridgeWorld[] = "larko-bridge";

std::string resource_text(const char* path) {
  GUniquePtr<GBytes> bytes(g_resources_lookup_data(path, G_RESOURCE_LOOKUP_FLAGS_NONE, nullptr));
  if (!bytes) return {};
  gsize size = 0;
  const char* data = static_cast<const char*>(g_bytes_get_data(bytes.get(), &size));
  return std::string(data, size);
}

const char* mime_type(std::string_view name) {
  auto ends = [&](std::string_view suffix) { return name.ends_with(suffix); };
  if (ends(".html")) return "text/html";
  if (ends(".js") || ends(".mjs")) return "text/javascript";
  if (ends(".css")) return "text/css";
  if (ends(".svg")) return "image/svg+xml";
  if (ends(".png")) return "image/png";
  if (ends(".json")) return "application/json";
  return "application/octet-stream";
}

// Serves the embedded pages from the executable's resources.
void serve_embedded_page(WebKitURISchemeRequest* request, gpointer) {
  std::string path = webkit_uri_scheme_request_get_path(request);
  std::string host;
  if (GUniquePtr<GUri> uri{
          g_uri_parse(webkit_uri_scheme_request_get_uri(request), G_URI_FLAGS_NONE, nullptr)}) {
    if (const char* h = g_uri_get_host(uri.get())) host = h;
  }
  std::string name = path.empty() || path == "/" ? "index.html" : path.substr(1);
  GUniquePtr<GBytes> bytes;
  if (host == "app" && name.find("..") == std::string::npos) {
    std::string resource = std::string(kPagesResource) + name;
    bytes.reset(g_resources_lookup_data(resource.c_str(), G_RESOURCE_LOOKUP_FLAGS_NONE, nullptr));
  }
  if (!bytes) {
    GUniquePtr<GError> error(
        g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "no embedded page %s", path.c_str()));
    webkit_uri_scheme_request_finish_error(request, error.get());
    return;
  }
  GRefPtr<GInputStream> stream =
      GRefPtr<GInputStream>::adopt(g_memory_input_stream_new_from_bytes(bytes.get()));
  GRefPtr<WebKitURISchemeResponse> response =
      GRefPtr<WebKitURISchemeResponse>::adopt(webkit_uri_scheme_response_new(
          stream.get(), static_cast<gint64>(g_bytes_get_size(bytes.get()))));
  webkit_uri_scheme_response_set_content_type(response.get(), mime_type(name));
  webkit_uri_scheme_response_set_status(response.get(), 200, "OK");
  webkit_uri_scheme_request_finish_with_response(request, response.get());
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

/// The label stored on a window, its web view and its content manager.
const std::string& label_of(gpointer object) {
  return *static_cast<std::string*>(g_object_get_data(G_OBJECT(object), "larko-label"));
}

Monitor to_physical(GdkMonitor* monitor) {
  GdkRectangle area;
  gdk_monitor_get_geometry(monitor, &area);
  int scale = gdk_monitor_get_scale_factor(monitor);
  return Monitor{area.x * scale, area.y * scale, area.width * scale, area.height * scale};
}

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

// Whether a graphics processor draws for the display the toolkit will open:
// an X server that offers direct rendering, or elsewhere a render node this
// user may open. A virtual or software-only display has neither. Asked
// before the toolkit starts, which is when the graphics driver is loaded or
// kept out.
bool gpu_rendering() {
  const char* software = g_getenv("LIBGL_ALWAYS_SOFTWARE");
  if (software && (std::string_view(software) == "1" || std::string_view(software) == "true"))
    return false;
#ifdef GDK_WINDOWING_X11
  // The toolkit prefers a Wayland compositor when one is named.
  const char* backend = g_getenv("GDK_BACKEND");
  const bool x11 = (backend && std::string_view(backend).starts_with("x11")) ||
                   !g_getenv("WAYLAND_DISPLAY");
  if (x11) {
    if (Display* x = XOpenDisplay(nullptr)) {
      int opcode = 0, event = 0, error = 0;
      const bool direct = XQueryExtension(x, "DRI3", &opcode, &event, &error) ||
                          XQueryExtension(x, "DRI2", &opcode, &event, &error);
      XCloseDisplay(x);
      return direct;
    }
  }
#endif
  std::unique_ptr<DIR, int (*)(DIR*)> dri(::opendir("/dev/dri"), ::closedir);
  if (!dri) return false;
  while (const dirent* entry = ::readdir(dri.get())) {
    const std::string name = entry->d_name;
    if (name.starts_with("renderD") && ::access(("/dev/dri/" + name).c_str(), R_OK | W_OK) == 0)
      return true;
  }
  return false;
}

// Without compositing nothing in this process draws with GL, yet by default
// the toolkit loads the GL driver when it opens the display, and the engine
// loads it again to find a render device for its page processes: with a
// software renderer that is about 20 MiB of driver and compiler per start.
// Read by the toolkit and the engine only, so set before either starts and
// before any thread could read the environment.
void keep_graphics_driver_out() {
  g_setenv("GDK_GL", "disable", TRUE);
  // Pages reach the window in shared memory, not in graphics buffers.
  g_setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", TRUE);
  // Names no render device, so the engine does not ask the driver for one;
  // nothing opens it while pages travel in shared memory.
  g_setenv("WEBKIT_WEB_RENDER_DEVICE_FILE", "/dev/null", TRUE);
}

// The page processes give memory back as they near these, and one that
// keeps growing past the last is ended, then loaded again like a crashed
// page: a till page has no business holding half a gigabyte.
WebKitMemoryPressureSettings* page_memory_settings() {
  WebKitMemoryPressureSettings* settings = webkit_memory_pressure_settings_new();
  webkit_memory_pressure_settings_set_memory_limit(settings, 512);  // MB
  webkit_memory_pressure_settings_set_conservative_threshold(settings, 0.33);
  webkit_memory_pressure_settings_set_strict_threshold(settings, 0.5);
  webkit_memory_pressure_settings_set_kill_threshold(settings, 0.9);
  return settings;
}

// Pages keep what they store in the caller's folder of this run, within
// quotas, or in memory when there is none. The engine states its quotas as
// shares of the folder's file system.
GRefPtr<WebKitWebsiteDataManager> website_data(const AppDescription& app) {
  if (app.page_data.empty())
    return GRefPtr<WebKitWebsiteDataManager>::adopt(webkit_website_data_manager_new_ephemeral());
  double origin_share = 1.0, total_share = 1.0;
  struct statvfs volume;
  if (::statvfs(app.page_data.c_str(), &volume) == 0 && volume.f_blocks > 0) {
    const double capacity = static_cast<double>(volume.f_blocks) * volume.f_frsize;
    origin_share = std::min(1.0, static_cast<double>(app.origin_quota_bytes) / capacity);
    total_share = std::min(1.0, static_cast<double>(app.total_quota_bytes) / capacity);
  }
  const std::string data = (app.page_data / "data").string();
  const std::string cache = (app.page_data / "cache").string();
  return GRefPtr<WebKitWebsiteDataManager>::adopt(WEBKIT_WEBSITE_DATA_MANAGER(g_object_new(
      WEBKIT_TYPE_WEBSITE_DATA_MANAGER, "base-data-directory", data.c_str(),
      "base-cache-directory", cache.c_str(), "origin-storage-ratio", origin_share,
      "total-storage-ratio", total_share, nullptr)));
}

// The environment's proxies keep serving the cloud; the till's own
// addresses never go through one, so no proxy can serve the till screen.
void pin_proxies(WebKitWebsiteDataManager* data, const ProxyPlan& plan) {
  if (!plan.custom) return;
  std::vector<const char*> ignore;
  for (const std::string& host : plan.ignore_hosts) ignore.push_back(host.c_str());
  ignore.push_back(nullptr);
  std::unique_ptr<WebKitNetworkProxySettings, void (*)(WebKitNetworkProxySettings*)> settings(
      webkit_network_proxy_settings_new(
          plan.default_proxy.empty() ? nullptr : plan.default_proxy.c_str(), ignore.data()),
      webkit_network_proxy_settings_free);
  for (const auto& [scheme, proxy] : plan.schemes)
    webkit_network_proxy_settings_add_proxy_for_scheme(settings.get(), scheme.c_str(),
                                                       proxy.c_str());
  webkit_website_data_manager_set_network_proxy_settings(data, WEBKIT_NETWORK_PROXY_MODE_CUSTOM,
                                                         settings.get());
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

// What a browser offers a page and a till must not: print dialogs, file
// choosers, colour pickers and full screen would let any page cover the
// till screen or reach the file system. No command of the till asks for
// them, so every page is refused.
void refuse_browser_dialogs(WebKitWebView* view) {
  auto refuse = +[](WebKitWebView*, gpointer) -> gboolean { return TRUE; };
  g_signal_connect(view, "enter-fullscreen", G_CALLBACK(refuse), nullptr);
  g_signal_connect(view, "print",
                   G_CALLBACK(+[](WebKitWebView*, WebKitPrintOperation*, gpointer) -> gboolean {
                     return TRUE;
                   }),
                   nullptr);
  g_signal_connect(view, "run-file-chooser",
                   G_CALLBACK(+[](WebKitWebView*, WebKitFileChooserRequest* request,
                                  gpointer) -> gboolean {
                     webkit_file_chooser_request_cancel(request);
                     return TRUE;
                   }),
                   nullptr);
  g_signal_connect(view, "run-color-chooser",
                   G_CALLBACK(+[](WebKitWebView*, WebKitColorChooserRequest* request,
                                  gpointer) -> gboolean {
                     webkit_color_chooser_request_cancel(request);
                     return TRUE;
                   }),
                   nullptr);
}

}  // namespace

struct GtkShell::Impl {
  GRefPtr<GtkApplication> app;
  GRefPtr<WebKitWebContext> context;
  /// Where the answers to pages are made, on the toolkit's thread. One for
  /// the shell's life: a JavaScript machine per answer would be made and torn
  /// down for every call.
  GRefPtr<JSCContext> replies;
  /// Whether pages are composited (decided before the toolkit starts).
  bool compositing = true;
};

GtkShell::GtkShell(AppDescription description, AppHooks hooks, CommandPipeline& commands)
    : description_(std::move(description)),
      hooks_(std::move(hooks)),
      impl_(new Impl),
      commands_(commands) {
  static const bool registered = (larko_pages_register_resource(), true);
  (void)registered;
}

/// The page process's sign of life, asked for once a second (PageWatchdog
/// decides when to ask and when to give up).
struct GtkShell::Heartbeat {
  GtkShell* shell;
  std::string label;
  PageWatchdog watchdog;
};

GtkShell::~GtkShell() {
  // Whatever of the toolkit outlives this object must not call back into it.
  for (auto& [label, window] : windows_) {
    if (window.watchdog != 0) g_source_remove(window.watchdog);
    g_signal_handlers_disconnect_by_data(window.window, this);
    g_signal_handlers_disconnect_by_data(window.view, this);
    g_signal_handlers_disconnect_by_data(webkit_web_view_get_user_content_manager(window.view),
                                         this);
  }
  if (impl_->context) g_signal_handlers_disconnect_by_data(impl_->context.get(), this);
  if (impl_->app) g_signal_handlers_disconnect_by_data(impl_->app.get(), this);
}

int GtkShell::watch_page(void* data) {
  int keep = G_SOURCE_CONTINUE;
  guarded("the page watchdog", [&] { keep = watch_page_now(data); });
  return keep;
}

int GtkShell::watch_page_now(void* data) {
  const std::shared_ptr<Heartbeat>& beat = *static_cast<std::shared_ptr<Heartbeat>*>(data);
  Window* w = beat->shell->find(beat->label);
  if (!w || w->heartbeat != beat) return G_SOURCE_REMOVE;
  switch (beat->watchdog.tick(std::chrono::steady_clock::now())) {
    case PageWatchdog::Action::kWait:
      return G_SOURCE_CONTINUE;
    case PageWatchdog::Action::kEnd:
      webkit_web_view_terminate_web_process(w->view);
      return G_SOURCE_CONTINUE;
    case PageWatchdog::Action::kAsk:
      break;
  }
  struct Question {
    std::shared_ptr<Heartbeat> beat;
    std::uint64_t serial;
  };
  webkit_web_view_evaluate_javascript(
      w->view, "0", -1, nullptr, nullptr, nullptr,
      +[](GObject* view, GAsyncResult* result, gpointer data) {
        std::unique_ptr<Question> question(static_cast<Question*>(data));
        // Any answer counts, an error too: the process is alive to give it.
        GError* error = nullptr;
        GRefPtr<JSCValue> value = GRefPtr<JSCValue>::adopt(
            webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), result, &error));
        GUniquePtr<GError> held(error);
        question->beat->watchdog.answered(question->serial);
      },
      new Question{beat, beat->watchdog.asked()});
  return G_SOURCE_CONTINUE;
}

template <class F>
auto GtkShell::on_main(F work) -> decltype(work()) {
  using R = decltype(work());
  if (g_main_context_is_owner(g_main_context_default())) return work();
  auto stopped = [] { return R(std::unexpected(std::string("the window shell is not running"))); };
  const std::stop_token ended = loop_ended_.get_token();
  if (ended.stop_requested()) return stopped();
  // The work refers to the caller's stack: once the caller has given up
  // waiting, it must not run any more. The lock makes "runs" and "given up"
  // exclude each other.
  struct Task {
    F work;
    std::mutex lock;
    std::condition_variable_any done;
    std::optional<R> result;
    bool abandoned = false;
  };
  auto task = std::make_shared<Task>(std::move(work));
  g_main_context_invoke_full(
      nullptr, G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        auto& task = *static_cast<std::shared_ptr<Task>*>(data);
        {
          std::lock_guard guard(task->lock);
          if (task->abandoned) return G_SOURCE_REMOVE;
          // A failure reaches the caller as the operation's error.
          try {
            task->result.emplace(task->work());
          } catch (const std::exception& error) {
            task->result.emplace(std::unexpected(std::string(error.what())));
          }
        }
        task->done.notify_all();
        return G_SOURCE_REMOVE;
      },
      new std::shared_ptr<Task>(task),
      [](gpointer data) { delete static_cast<std::shared_ptr<Task>*>(data); });
  // The loop may end before it runs the task: stop waiting then.
  std::unique_lock guard(task->lock);
  if (!task->done.wait(guard, ended, [&] { return task->result.has_value(); })) {
    task->abandoned = true;
    return stopped();
  }
  return std::move(*task->result);
}

GtkShell::Window* GtkShell::find(std::string_view label) {
  auto it = windows_.find(label);
  return it == windows_.end() ? nullptr : &it->second;
}

int GtkShell::run(int argc, char** argv) {
  // The program name before the toolkit starts; the class once it has
  // started, since starting sets it from the name, capitalised.
  if (!description_.program_name.empty()) g_set_prgname(description_.program_name.c_str());
  impl_->compositing = description_.compositing.value_or(gpu_rendering());
  if (!impl_->compositing) keep_graphics_driver_out();
  impl_->app = GRefPtr<GtkApplication>::adopt(
      gtk_application_new(description_.app_id.c_str(), G_APPLICATION_DEFAULT_FLAGS));
  g_signal_connect_after(impl_->app.get(), "startup", G_CALLBACK(+[](GApplication*, gpointer data) {
                           auto* self = static_cast<GtkShell*>(data);
                           const std::string& name = self->description_.program_name;
                           if (!name.empty()) gdk_set_program_class(name.c_str());
                           self->tell_moment("", WindowMoment::kToolkitUp);
                         }),
                         this);
  g_signal_connect(impl_->app.get(), "activate", G_CALLBACK(+[](GtkApplication*, gpointer data) {
                     guarded("the application start", [&] {
                       auto* self = static_cast<GtkShell*>(data);
                       if (self->started_) {
                         // A second start handed over to us: bring the till forward.
                         (void)self->window(kMainWindow)->focus();
                         return;
                       }
                       self->started_ = true;
                       for (const WindowDescription& window : self->description_.windows)
                         (void)self->create_window_now(window);
                       if (self->hooks_.started) self->hooks_.started();
                     });
                   }),
                   this);
  // Only the program name: options are the shell's own business, not GTK's.
  int status = g_application_run(G_APPLICATION(impl_->app.get()), argc > 0 ? 1 : 0, argv);
  loop_ended_.request_stop();
  if (status == 0) status = exit_status_;
  return status;
}

GtkShell::Result GtkShell::create_window_now(const WindowDescription& d) {
  if (find(d.label)) return std::unexpected("a window labelled " + d.label + " exists already");
  if (!impl_->context) {
    // One context, and so one network process, for every window.
    std::unique_ptr<WebKitMemoryPressureSettings, void (*)(WebKitMemoryPressureSettings*)> memory(
        page_memory_settings(), webkit_memory_pressure_settings_free);
    GRefPtr<WebKitWebsiteDataManager> data = website_data(description_);
    pin_proxies(data.get(), description_.proxy);
    impl_->context = GRefPtr<WebKitWebContext>::adopt(WEBKIT_WEB_CONTEXT(
        g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "memory-pressure-settings", memory.get(),
                     "website-data-manager", data.get(), nullptr)));
    // Before the first page process starts, which is when it takes effect.
    if (description_.sandbox) webkit_web_context_set_sandbox_enabled(impl_->context.get(), TRUE);
    webkit_web_context_register_uri_scheme(impl_->context.get(), kScheme, serve_embedded_page,
                                           nullptr, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(impl_->context.get());
    // Secure so that the setup page may fetch https addresses; CORS-enabled
    // so that those requests carry an origin the cloud can answer; local so
    // that no web page can navigate to, frame or load the embedded pages.
    webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kScheme);
    webkit_security_manager_register_uri_scheme_as_local(security, kScheme);
    // No cache of any kind: a page restored from history or from an HTTP
    // cache would be a document the proven service did not just serve.
    webkit_web_context_set_cache_model(impl_->context.get(), WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
    // A till saves nothing: every download is refused, whoever starts it.
    g_signal_connect(
        impl_->context.get(), "download-started",
        G_CALLBACK(+[](WebKitWebContext*, WebKitDownload* download, gpointer) {
          guarded("a refused download", [&] {
            WebKitURIRequest* request = webkit_download_get_request(download);
            const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
            write_diagnostic(std::string("[shell] a download was refused: ") + (uri ? uri : ""));
            webkit_download_cancel(download);
          });
        }),
        nullptr);
    if (description_.automation) allow_automation();
  }

  GRefPtr<WebKitUserContentManager> content =
      GRefPtr<WebKitUserContentManager>::adopt(webkit_user_content_manager_new());
  const std::string page_script = resource_text("/app/larko/bridge/bridge-page.js");
  const std::string world_script = resource_text("/app/larko/bridge/bridge-world.js");
  // Both top frame only: frames inside a page never get the bridge.
  GUniquePtr<WebKitUserScript> page(
      webkit_user_script_new(page_script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr));
  GUniquePtr<WebKitUserScript> world(webkit_user_script_new_for_world(
      world_script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, kBridgeWorld, nullptr, nullptr));
  webkit_user_content_manager_add_script(content.get(), page.get());
  webkit_user_content_manager_add_script(content.get(), world.get());
  // Registered in the bridge's world only: page scripts cannot post to it.
  webkit_user_content_manager_register_script_message_handler_with_reply(content.get(), "larko",
                                                                         kBridgeWorld);

  WebKitWebView* view = WEBKIT_WEB_VIEW(
      g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", impl_->context.get(),
                   "user-content-manager", content.get(), "is-controlled-by-automation",
                   description_.automation && d.label == kMainWindow, nullptr));
  WebKitSettings* settings = webkit_web_view_get_settings(view);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_enable_page_cache(settings, FALSE);
  turn_off_features(settings);
  // No element of a page goes full screen either: the view itself refuses
  // to take its window full screen (enter-fullscreen), but the engine would
  // still fill the view with the element, a fake till screen included.
  webkit_settings_set_enable_fullscreen(settings, FALSE);
  if (!impl_->compositing)
    webkit_settings_set_hardware_acceleration_policy(settings,
                                                     WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);

  GtkWidget* window = gtk_application_window_new(impl_->app.get());
  GtkWindow* gtk_window = GTK_WINDOW(window);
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
    gtk_widget_set_can_focus(GTK_WIDGET(view), FALSE);
  }
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  gtk_widget_show(GTK_WIDGET(view));
#ifdef GDK_WINDOWING_WAYLAND
  // On Wayland desktops match a window with its menu entry by the app id,
  // which the toolkit would take from the single-instance name; the entry
  // is named after the program, as the window class is on X11.
  if (!description_.program_name.empty())
    g_signal_connect_after(window, "realize", G_CALLBACK(+[](GtkWidget* window, gpointer data) {
                             GdkWindow* surface = gtk_widget_get_window(window);
                             if (surface && GDK_IS_WAYLAND_WINDOW(surface))
                               gdk_wayland_window_set_application_id(
                                   surface,
                                   static_cast<GtkShell*>(data)->description_.program_name.c_str());
                           }),
                           this);
#endif

  auto* label = new std::string(d.label);
  g_object_set_data_full(G_OBJECT(window), "larko-label", label,
                         [](gpointer p) { delete static_cast<std::string*>(p); });
  g_object_set_data(G_OBJECT(view), "larko-label", label);
  g_object_set_data(G_OBJECT(content.get()), "larko-label", label);

  g_signal_connect(
      content.get(), "script-message-with-reply-received::larko",
      G_CALLBACK(+[](WebKitUserContentManager* manager, JSCValue* value,
                     WebKitScriptMessageReply* reply, gpointer data) -> gboolean {
        return guarded("a page's call", [&]() -> gboolean {
          auto* self = static_cast<GtkShell*>(data);
          GUniquePtr<char> text(jsc_value_is_string(value) ? jsc_value_to_string(value)
                                                           : g_strdup(""));
          // Answered later, possibly after other calls: keep a reference.
          // Copies of the answer callback may end on a worker, but the
          // reply object is the toolkit's: it is let go there.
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
          if (!self->impl_->replies)
            self->impl_->replies = GRefPtr<JSCContext>::adopt(jsc_context_new());
          JSCContext* replies = self->impl_->replies.get();
          self->handle_call(label_of(manager), text.get(), [held, replies](std::string answer) {
            GRefPtr<JSCValue> result =
                GRefPtr<JSCValue>::adopt(jsc_value_new_string(replies, answer.c_str()));
            webkit_script_message_reply_return_value(held.get(), result.get());
          });
          return TRUE;
        });
      }),
      this);
  g_signal_connect(
      view, "decide-policy",
      G_CALLBACK(+[](WebKitWebView* view, WebKitPolicyDecision* decision,
                     WebKitPolicyDecisionType type, gpointer data) -> gboolean {
        return guarded("a navigation decision", [&]() -> gboolean {
          auto* self = static_cast<GtkShell*>(data);
          if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
            webkit_policy_decision_ignore(decision);  // one window per label
            return TRUE;
          }
          if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
            WebKitNavigationAction* action =
                webkit_navigation_policy_decision_get_navigation_action(
                    WEBKIT_NAVIGATION_POLICY_DECISION(decision));
            const char* uri =
                webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
            const std::string target = uri ? uri : "";
            if (!self->may_open(view, target)) {
              write_diagnostic("[shell] a web page may not open " + target);
              webkit_policy_decision_ignore(decision);
              return TRUE;
            }
            if (self->hooks_.page_event)
              self->hooks_.page_event(label_of(view), PageEvent::kDecided, target);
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
      }),
      this);
  refuse_browser_dialogs(view);
  if (!description_.context_menu)
    g_signal_connect(view, "context-menu",
                     G_CALLBACK(+[](WebKitWebView*, WebKitContextMenu*, GdkEvent*,
                                    WebKitHitTestResult*, gpointer) -> gboolean { return TRUE; }),
                     nullptr);
  g_signal_connect(view, "load-changed",
                   G_CALLBACK(+[](WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
                     guarded("a page load",
                             [&] { static_cast<GtkShell*>(data)->on_load_changed(view, event); });
                   }),
                   this);
  g_signal_connect(
      view, "web-process-terminated",
      G_CALLBACK(+[](WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer data) {
        guarded("an ended page process", [&] {
          auto* self = static_cast<GtkShell*>(data);
          const std::string& label = label_of(view);
          PageEnd why = reason == WEBKIT_WEB_PROCESS_CRASHED                 ? PageEnd::kCrashed
                        : reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? PageEnd::kMemoryLimit
                                                                             : PageEnd::kOther;
          if (Window* w = self->find(label)) {
            if (w->heartbeat->watchdog.ending()) why = PageEnd::kUnresponsive;
            w->heartbeat->watchdog.restart();
            w->pending_scripts.clear();
          }
          if (self->hooks_.page_process_ended) self->hooks_.page_process_ended(label, why);
        });
      }),
      this);
  g_signal_connect(window, "destroy", G_CALLBACK(+[](GtkWidget* window, gpointer data) {
                     guarded("a closed window", [&] {
                       auto* self = static_cast<GtkShell*>(data);
                       std::string label = *static_cast<std::string*>(
                           g_object_get_data(G_OBJECT(window), "larko-label"));
                       if (Window* w = self->find(label); w && w->watchdog != 0)
                         g_source_remove(w->watchdog);
                       self->windows_.erase(label);
                       if (self->hooks_.window_destroyed) self->hooks_.window_destroyed(label);
                     });
                   }),
                   this);

  if (description_.watch_moments) watch_moments(window, view);

  Window& created = windows_[d.label] = Window{window, view};
  created.heartbeat = std::make_shared<Heartbeat>(Heartbeat{this, d.label});
  created.watchdog = g_timeout_add_seconds_full(
      G_PRIORITY_DEFAULT, 1, watch_page, new std::shared_ptr<Heartbeat>(created.heartbeat),
      [](gpointer data) { delete static_cast<std::shared_ptr<Heartbeat>*>(data); });
  webkit_web_view_load_uri(view, page_address(d.url).c_str());
  if (d.visible) gtk_widget_show(window);
  return {};
}

bool GtkShell::may_open(WebKitWebView* view, std::string_view target) {
  Window* window = find(label_of(view));
  std::string none;
  const char* shown = webkit_web_view_get_uri(view);
  return larko::may_open(target, shown ? shown : "", window ? window->shell_navigation : none);
}

void GtkShell::on_load_changed(WebKitWebView* view, int event) {
  const std::string& label = label_of(view);
  Window* window = find(label);
  if (!window) return;
  const char* uri = webkit_web_view_get_uri(view);
  const std::string url = uri ? uri : "";
  // load-changed speaks of the main frame only, unlike the policy
  // decisions, which frames inside the page raise too.
  auto tell = [&](PageEvent page_event) {
    if (hooks_.page_event) hooks_.page_event(label, page_event, url);
  };
  switch (event) {
    case WEBKIT_LOAD_STARTED:
      tell(PageEvent::kStarted);
      break;
    case WEBKIT_LOAD_REDIRECTED:
      tell(PageEvent::kRedirected);
      break;
    case WEBKIT_LOAD_COMMITTED:
      if (description_.watch_moments) tell_at_next_draw(*window, WindowMoment::kDrawnAfterCommit);
      window->heartbeat->watchdog.restart();
      on_document_committed(*window);
      tell(PageEvent::kCommitted);
      break;
    case WEBKIT_LOAD_FINISHED: {
      if (description_.watch_moments) tell_at_next_draw(*window, WindowMoment::kDrawnAfterLoad);
      tell(PageEvent::kFinished);
      // The hook may have closed the window.
      if (Window* still = find(label)) {
        std::vector<std::string> scripts = std::move(still->pending_scripts);
        for (const std::string& script : scripts)
          webkit_web_view_evaluate_javascript(view, script.c_str(), -1, nullptr, nullptr, nullptr,
                                              nullptr, nullptr);
      }
      break;
    }
  }
}

void GtkShell::on_document_committed(Window& window) {
  // A fresh token for the new document, held in its bridge's own world: calls
  // from any earlier document no longer match it. Its calls are judged by
  // the address it was committed at, not by where the view is going next.
  window.document.token = random_hex(16);
  const char* uri = webkit_web_view_get_uri(window.view);
  window.document.url = uri ? uri : "";
  // A document that may call nothing is answered by its own bridge, so a
  // page without rights cannot make the shell read anything at all.
  const bool may_call = commands_.grants_any(label_of(window.view), window.document.url);
  const std::string script = "globalThis.__larkoToken = '" + window.document.token +
                             "'; globalThis.__larkoMayCall = " + (may_call ? "true" : "false") +
                             "; if (globalThis.__larkoFlush) globalThis.__larkoFlush();";
  webkit_web_view_evaluate_javascript(window.view, script.c_str(), -1, kBridgeWorld, nullptr,
                                      nullptr, nullptr, nullptr);
}

void GtkShell::tell_moment(std::string_view label, WindowMoment moment) {
  if (!hooks_.window_moment) return;
  std::string url;
  if (Window* w = find(label))
    if (const char* uri = webkit_web_view_get_uri(w->view)) url = uri;
  hooks_.window_moment(label, moment, url);
}

void GtkShell::tell_at_next_draw(Window& window, WindowMoment moment) {
  // The address now: by the draw the view may already be on its way to
  // another page.
  const char* uri = webkit_web_view_get_uri(window.view);
  window.draw_moments.emplace_back(moment, uri ? uri : "");
}

void GtkShell::watch_moments(GtkWidget* window, WebKitWebView* view) {
  g_signal_connect(
      window, "map-event", G_CALLBACK(+[](GtkWidget* window, GdkEvent*, gpointer data) -> gboolean {
        guarded("a mapped window", [&] {
          static_cast<GtkShell*>(data)->tell_moment(
              *static_cast<std::string*>(g_object_get_data(G_OBJECT(window), "larko-label")),
              WindowMoment::kMapped);
        });
        return FALSE;
      }),
      this);
  // After the view has drawn: what it drew is on the screen.
  g_signal_connect_after(view, "draw",
                         G_CALLBACK(+[](GtkWidget* view, cairo_t*, gpointer data) -> gboolean {
                           guarded("a drawn page", [&] {
                             auto* self = static_cast<GtkShell*>(data);
                             const std::string& label = label_of(WEBKIT_WEB_VIEW(view));
                             Window* w = self->find(label);
                             if (!w || w->draw_moments.empty() || !self->hooks_.window_moment)
                               return;
                             auto moments = std::move(w->draw_moments);
                             w->draw_moments.clear();
                             for (const auto& [moment, url] : moments)
                               self->hooks_.window_moment(label, moment, url);
                           });
                           return FALSE;
                         }),
                         this);
}

void GtkShell::allow_automation() {
  webkit_web_context_set_automation_allowed(impl_->context.get(), TRUE);
  g_signal_connect(
      impl_->context.get(), "automation-started",
      G_CALLBACK(+[](WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
        guarded("an automation session", [&] {
          GUniquePtr<WebKitApplicationInfo> info(webkit_application_info_new());
          webkit_application_info_set_name(info.get(), "larko");
          webkit_automation_session_set_application_info(session, info.get());
          // The session drives the till window itself rather than a new one.
          g_signal_connect(
              session, "create-web-view",
              G_CALLBACK(+[](WebKitAutomationSession*, gpointer data) -> WebKitWebView* {
                Window* main = static_cast<GtkShell*>(data)->find(kMainWindow);
                return main ? main->view : nullptr;
              }),
              data);
        });
      }),
      this);
}

void GtkShell::handle_call(std::string_view label, std::string_view message,
                           std::function<void(std::string)> reply) {
  const BridgeFrame frame = read_bridge_frame(message);
  std::optional<ShownDocument> shown;
  if (Window* window = find(label)) shown = window->document;
  const PageCaller caller = bridge_caller(label, frame, shown);
  message = frame.call;
  // The reply may come from any thread; it goes out on the toolkit's thread.
  commands_.handle(message, caller, [reply](std::string text) {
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

bool GtkShell::has_window(std::string_view label) {
  return on_main([&]() -> std::expected<bool, std::string> { return find(label) != nullptr; })
      .value_or(false);
}

GtkShell::Result GtkShell::create_window(const WindowDescription& description) {
  return on_main([&] { return create_window_now(description); });
}

template <class F>
auto GtkShell::on_window(std::string_view label, F work)
    -> decltype(work(std::declval<Window&>())) {
  using R = decltype(work(std::declval<Window&>()));
  return on_main([&]() -> R {
    Window* w = find(label);
    if (!w) return std::unexpected("no window labelled " + std::string(label));
    return work(*w);
  });
}

/// A window by its label, looked up on the toolkit's thread at each call.
class GtkShell::Handle final : public ShellWindow {
 public:
  Handle(GtkShell& shell, std::string label) : shell_(shell), label_(std::move(label)) {}

  Result set_title(std::string_view title) override {
    return op(
        [&](Window& w) { gtk_window_set_title(GTK_WINDOW(w.window), std::string(title).c_str()); });
  }
  Result set_decorations(bool decorated) override {
    return op([&](Window& w) { gtk_window_set_decorated(GTK_WINDOW(w.window), decorated); });
  }
  Result set_fullscreen(bool fullscreen) override {
    return op([&](Window& w) {
      fullscreen ? gtk_window_fullscreen(GTK_WINDOW(w.window))
                 : gtk_window_unfullscreen(GTK_WINDOW(w.window));
    });
  }
  Result fullscreen_on(const Monitor& monitor) override {
    return op([&](Window& w) {
      GdkDisplay* display = gtk_widget_get_display(w.window);
      int index = -1;
      for (int i = 0; i < gdk_display_get_n_monitors(display) && index < 0; ++i) {
        Monitor other = to_physical(gdk_display_get_monitor(display, i));
        if (other.x == monitor.x && other.y == monitor.y) index = i;
      }
      if (index < 0)
        gtk_window_fullscreen(GTK_WINDOW(w.window));
      else
        gtk_window_fullscreen_on_monitor(GTK_WINDOW(w.window), gtk_widget_get_screen(w.window),
                                         index);
    });
  }
  Result maximize() override {
    return op([](Window& w) { gtk_window_maximize(GTK_WINDOW(w.window)); });
  }
  Result show() override {
    return op([](Window& w) { gtk_widget_show(w.window); });
  }
  Result focus() override {
    return op([](Window& w) {
      gtk_window_deiconify(GTK_WINDOW(w.window));
      gtk_window_present(GTK_WINDOW(w.window));
      gtk_widget_grab_focus(GTK_WIDGET(w.view));
    });
  }
  Result move_resize(const Monitor& area) override {
    return op([&](Window& w) {
      int scale = gtk_widget_get_scale_factor(w.window);
      if (scale < 1) scale = 1;
      gtk_window_move(GTK_WINDOW(w.window), area.x / scale, area.y / scale);
      gtk_window_resize(GTK_WINDOW(w.window), area.width / scale, area.height / scale);
    });
  }
  Result evaluate_script(std::string_view script) override {
    return op([&](Window& w) {
      // A script meant for a page that is still loading waits for it, so
      // that a message for the splash page is not lost on the blank page
      // before it.
      if (webkit_web_view_is_loading(w.view))
        w.pending_scripts.emplace_back(script);
      else
        webkit_web_view_evaluate_javascript(w.view, script.data(),
                                            static_cast<gssize>(script.size()), nullptr, nullptr,
                                            nullptr, nullptr, nullptr);
    });
  }
  Result navigate(std::string_view url) override {
    return op([&](Window& w) {
      w.shell_navigation = std::string(url);
      webkit_web_view_load_uri(w.view, w.shell_navigation.c_str());
    });
  }
  Result reload() override {
    return op([](Window& w) { webkit_web_view_reload(w.view); });
  }
  std::expected<std::string, std::string> current_url() override {
    return shell_.on_window(label_, [](Window& w) -> std::expected<std::string, std::string> {
      const char* uri = webkit_web_view_get_uri(w.view);
      if (!uri) return std::unexpected(std::string("the window shows no page"));
      return std::string(uri);
    });
  }
  Result open_devtools() override {
    return op([](Window& w) {
      webkit_settings_set_enable_developer_extras(webkit_web_view_get_settings(w.view), TRUE);
      webkit_web_inspector_show(webkit_web_view_get_inspector(w.view));
    });
  }
  Result destroy() override {
    return op([](Window& w) { gtk_widget_destroy(w.window); });
  }

 private:
  template <class F>
  Result op(F body) {
    return shell_.on_window(label_, [&](Window& w) -> Result {
      body(w);
      return {};
    });
  }

  GtkShell& shell_;
  const std::string label_;
};

std::unique_ptr<ShellWindow> GtkShell::window(std::string_view label) {
  return std::make_unique<Handle>(*this, std::string(label));
}

std::expected<std::vector<Monitor>, std::string> GtkShell::monitors() {
  return on_main([&]() -> std::expected<std::vector<Monitor>, std::string> {
    GdkDisplay* display = gdk_display_get_default();
    if (!display) return std::unexpected(std::string("no display"));
    std::vector<Monitor> list;
    for (int i = 0; i < gdk_display_get_n_monitors(display); ++i)
      list.push_back(to_physical(gdk_display_get_monitor(display, i)));
    return list;
  });
}

std::expected<std::optional<Monitor>, std::string> GtkShell::primary_monitor() {
  return on_main([&]() -> std::expected<std::optional<Monitor>, std::string> {
    GdkDisplay* display = gdk_display_get_default();
    if (!display) return std::unexpected(std::string("no display"));
    GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
    if (!monitor) return std::optional<Monitor>();
    return std::optional<Monitor>(to_physical(monitor));
  });
}

std::expected<std::optional<Monitor>, std::string> GtkShell::window_monitor(
    std::string_view label) {
  return on_window(label, [](Window& w) -> std::expected<std::optional<Monitor>, std::string> {
    GdkWindow* gdk_window = gtk_widget_get_window(w.window);
    if (!gdk_window) return std::optional<Monitor>();
    GdkMonitor* monitor =
        gdk_display_get_monitor_at_window(gtk_widget_get_display(w.window), gdk_window);
    if (!monitor) return std::optional<Monitor>();
    return std::optional<Monitor>(to_physical(monitor));
  });
}

void GtkShell::exit(int status) {
  (void)on_main([&]() -> Result {
    exit_status_ = status;
    if (impl_->app) g_application_quit(G_APPLICATION(impl_->app.get()));
    return {};
  });
}

void GtkShell::restart() {
  restart_requested_ = true;
  exit(0);
}

}  // namespace larko
