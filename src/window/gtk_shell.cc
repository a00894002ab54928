#include "window/gtk_shell.h"

#include <dirent.h>
#include <sys/statvfs.h>
#include <gtk/gtk.h>
#include <unistd.h>
#include <webkit2/webkit2.h>
#ifdef GDK_WINDOWING_X11
#include <X11/Xlib.h>
#endif

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <stop_token>

#include "core/glib_ptr.h"
#include "core/glib_signal.h"
#include "core/log_line.h"
#include "window/gtk_window.h"
#include "window/webkit_ptr.h"

extern "C" void larko_pages_register_resource(void);

namespace larko {
namespace {

constexpr char kScheme[] = "larko";
constexpr char kPagesResource[] = "/app/larko/pages/";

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

Monitor to_physical(GdkMonitor* monitor) {
  GdkRectangle area;
  gdk_monitor_get_geometry(monitor, &area);
  int scale = gdk_monitor_get_scale_factor(monitor);
  return Monitor{area.x * scale, area.y * scale, area.width * scale, area.height * scale};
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

}  // namespace

struct GtkShell::Impl {
  explicit Impl(GtkShell& shell)
      : shared(shell.description_, shell.hooks_, shell.commands_,
               [&shell](std::string label) { shell.window_closed(std::move(label)); }) {}

  /// The application, the web context and what else every window shares.
  WindowShared shared;
  /// The application's and the context's handlers.
  std::vector<GSignalConnection> signals;
};

/// The application's and the web context's signal handlers; `data` is the
/// shell.
struct GtkShell::Signals {
  static void on_startup(GApplication*, gpointer data) {
    guarded("the toolkit's start", [&] {
      auto* self = static_cast<GtkShell*>(data);
      const std::string& name = self->description_.program_name;
      if (!name.empty()) gdk_set_program_class(name.c_str());
      if (self->hooks_.window_moment) self->hooks_.window_moment("", WindowMoment::kToolkitUp, "");
    });
  }

  static void on_activate(GtkApplication*, gpointer data) {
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
  }

  // A till saves nothing: every download is refused, whoever starts it.
  static void on_download(WebKitWebContext*, WebKitDownload* download, gpointer) {
    guarded("a refused download", [&] {
      WebKitURIRequest* request = webkit_download_get_request(download);
      const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
      write_diagnostic(std::string("[shell] a download was refused: ") + (uri ? uri : ""));
      webkit_download_cancel(download);
    });
  }

  static void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session,
                                    gpointer data) {
    guarded("an automation session", [&] {
      GUniquePtr<WebKitApplicationInfo> info(webkit_application_info_new());
      webkit_application_info_set_name(info.get(), "larko");
      webkit_automation_session_set_application_info(session, info.get());
      // The session drives the till window itself rather than a new one.
      // The engine owns the session, so this one connection is not held.
      g_signal_connect(session, "create-web-view", G_CALLBACK(on_automation_view), data);
    });
  }

  static WebKitWebView* on_automation_view(WebKitAutomationSession*, gpointer data) {
    GtkPageWindow* main = static_cast<GtkShell*>(data)->find(kMainWindow);
    return main ? main->view() : nullptr;
  }
};

GtkShell::GtkShell(AppDescription description, AppHooks hooks, CommandPipeline& commands)
    : description_(std::move(description)),
      hooks_(std::move(hooks)),
      commands_(commands),
      impl_(std::make_unique<Impl>(*this)) {
  static const bool registered = (larko_pages_register_resource(), true);
  (void)registered;
}

GtkShell::~GtkShell() {
  // Whatever of the toolkit outlives this object must not call back into
  // it: each window disconnects its handlers as it goes, then the
  // application and the context theirs.
  windows_.clear();
  impl_->signals.clear();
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

GtkPageWindow* GtkShell::find(std::string_view label) {
  auto it = windows_.find(label);
  return it == windows_.end() ? nullptr : it->second.get();
}

int GtkShell::run(int argc, char** argv) {
  // The program name before the toolkit starts; the class once it has
  // started, since starting sets it from the name, capitalised.
  if (!description_.program_name.empty()) g_set_prgname(description_.program_name.c_str());
  WindowShared& shared = impl_->shared;
  shared.compositing = description_.compositing.value_or(gpu_rendering());
  if (!shared.compositing) keep_graphics_driver_out();
  shared.application = GRefPtr<GtkApplication>::adopt(
      gtk_application_new(description_.app_id.c_str(), G_APPLICATION_DEFAULT_FLAGS));
  impl_->signals.push_back(GSignalConnection::connect_after(shared.application.get(), "startup",
                                                            G_CALLBACK(Signals::on_startup), this));
  impl_->signals.push_back(GSignalConnection::connect(shared.application.get(), "activate",
                                                      G_CALLBACK(Signals::on_activate), this));
  // Only the program name: options are the shell's own business, not GTK's.
  int status = g_application_run(G_APPLICATION(shared.application.get()), argc > 0 ? 1 : 0, argv);
  loop_ended_.request_stop();
  if (status == 0) status = exit_status_;
  return status;
}

void GtkShell::make_context() {
  std::unique_ptr<WebKitMemoryPressureSettings, void (*)(WebKitMemoryPressureSettings*)> memory(
      page_memory_settings(), webkit_memory_pressure_settings_free);
  GRefPtr<WebKitWebsiteDataManager> data = website_data(description_);
  pin_proxies(data.get(), description_.proxy);
  GRefPtr<WebKitWebContext>& context = impl_->shared.context;
  context = GRefPtr<WebKitWebContext>::adopt(
      WEBKIT_WEB_CONTEXT(g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "memory-pressure-settings",
                                      memory.get(), "website-data-manager", data.get(), nullptr)));
  // Before the first page process starts, which is when it takes effect.
  if (description_.sandbox) webkit_web_context_set_sandbox_enabled(context.get(), TRUE);
  if (!description_.page_extensions.empty())
    webkit_web_context_set_web_extensions_directory(context.get(),
                                                    description_.page_extensions.c_str());
  webkit_web_context_register_uri_scheme(context.get(), kScheme, serve_embedded_page, nullptr,
                                         nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context.get());
  // Secure so that the setup page may fetch https addresses; CORS-enabled
  // so that those requests carry an origin the cloud can answer; local so
  // that no web page can navigate to, frame or load the embedded pages.
  webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kScheme);
  webkit_security_manager_register_uri_scheme_as_local(security, kScheme);
  // No cache of any kind: a page restored from history or from an HTTP
  // cache would be a document the proven service did not just serve.
  webkit_web_context_set_cache_model(context.get(), WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  impl_->signals.push_back(GSignalConnection::connect(context.get(), "download-started",
                                                      G_CALLBACK(Signals::on_download), nullptr));
  if (description_.automation) allow_automation();
}

GtkShell::Result GtkShell::create_window_now(const WindowDescription& d) {
  if (find(d.label)) return std::unexpected("a window labelled " + d.label + " exists already");
  if (!impl_->shared.context) make_context();
  GtkPageWindow& window = *(windows_[d.label] = std::make_unique<GtkPageWindow>(impl_->shared, d));
  window.open(d.url, d.visible);
  return {};
}

void GtkShell::window_closed(std::string label) {
  windows_.erase(label);
  if (hooks_.window_destroyed) hooks_.window_destroyed(label);
}

void GtkShell::allow_automation() {
  webkit_web_context_set_automation_allowed(impl_->shared.context.get(), TRUE);
  impl_->signals.push_back(
      GSignalConnection::connect(impl_->shared.context.get(), "automation-started",
                                 G_CALLBACK(Signals::on_automation_started), this));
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
    -> decltype(work(std::declval<GtkPageWindow&>())) {
  using R = decltype(work(std::declval<GtkPageWindow&>()));
  return on_main([&]() -> R {
    GtkPageWindow* w = find(label);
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
        [&](GtkPageWindow& w) { gtk_window_set_title(w.window(), std::string(title).c_str()); });
  }
  Result set_decorations(bool decorated) override {
    return op([&](GtkPageWindow& w) { gtk_window_set_decorated(w.window(), decorated); });
  }
  Result set_fullscreen(bool fullscreen) override {
    return op([&](GtkPageWindow& w) {
      fullscreen ? gtk_window_fullscreen(w.window()) : gtk_window_unfullscreen(w.window());
    });
  }
  Result fullscreen_on(const Monitor& monitor) override {
    return op([&](GtkPageWindow& w) {
      GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(w.window()));
      int index = -1;
      for (int i = 0; i < gdk_display_get_n_monitors(display) && index < 0; ++i) {
        Monitor other = to_physical(gdk_display_get_monitor(display, i));
        if (other.x == monitor.x && other.y == monitor.y) index = i;
      }
      if (index < 0)
        gtk_window_fullscreen(w.window());
      else
        gtk_window_fullscreen_on_monitor(w.window(), gtk_widget_get_screen(GTK_WIDGET(w.window())),
                                         index);
    });
  }
  Result maximize() override {
    return op([](GtkPageWindow& w) { gtk_window_maximize(w.window()); });
  }
  Result show() override {
    return op([](GtkPageWindow& w) { gtk_widget_show(GTK_WIDGET(w.window())); });
  }
  Result focus() override {
    return op([](GtkPageWindow& w) {
      gtk_window_deiconify(w.window());
      gtk_window_present(w.window());
      gtk_widget_grab_focus(GTK_WIDGET(w.view()));
    });
  }
  Result move_resize(const Monitor& area) override {
    return op([&](GtkPageWindow& w) {
      int scale = gtk_widget_get_scale_factor(GTK_WIDGET(w.window()));
      if (scale < 1) scale = 1;
      gtk_window_move(w.window(), area.x / scale, area.y / scale);
      gtk_window_resize(w.window(), area.width / scale, area.height / scale);
    });
  }
  Result evaluate_script(std::string_view script) override {
    return op([&](GtkPageWindow& w) { w.evaluate_script(script); });
  }
  Result navigate(std::string_view url) override {
    return op([&](GtkPageWindow& w) { w.navigate(url); });
  }
  Result reload() override {
    return op([](GtkPageWindow& w) { webkit_web_view_reload(w.view()); });
  }
  std::expected<std::string, std::string> current_url() override {
    return shell_.on_window(label_,
                            [](GtkPageWindow& w) -> std::expected<std::string, std::string> {
                              std::string url = w.url();
                              if (url.empty())
                                return std::unexpected(std::string("the window shows no page"));
                              return url;
                            });
  }
  Result open_devtools() override {
    return op([](GtkPageWindow& w) {
      webkit_settings_set_enable_developer_extras(webkit_web_view_get_settings(w.view()), TRUE);
      webkit_web_inspector_show(webkit_web_view_get_inspector(w.view()));
    });
  }
  Result destroy() override {
    return op([](GtkPageWindow& w) { gtk_widget_destroy(GTK_WIDGET(w.window())); });
  }

 private:
  template <class F>
  Result op(F body) {
    return shell_.on_window(label_, [&](GtkPageWindow& w) -> Result {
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
  return on_window(label,
                   [](GtkPageWindow& w) -> std::expected<std::optional<Monitor>, std::string> {
                     GdkWindow* gdk_window = gtk_widget_get_window(GTK_WIDGET(w.window()));
                     if (!gdk_window) return std::optional<Monitor>();
                     GdkMonitor* monitor = gdk_display_get_monitor_at_window(
                         gtk_widget_get_display(GTK_WIDGET(w.window())), gdk_window);
                     if (!monitor) return std::optional<Monitor>();
                     return std::optional<Monitor>(to_physical(monitor));
                   });
}

void GtkShell::exit(int status) {
  (void)on_main([&]() -> Result {
    exit_status_ = status;
    if (impl_->shared.application)
      g_application_quit(G_APPLICATION(impl_->shared.application.get()));
    return {};
  });
}

void GtkShell::restart() {
  restart_requested_ = true;
  exit(0);
}

}  // namespace larko
