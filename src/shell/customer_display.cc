/*
 * Checks the arguments and the till window, finds the till's monitor and another one beside it,
 * then closes, reports on or creates the customer window. Nothing is kept between calls: window
 * and monitor state is read afresh each time. The address itself is examined only when a window
 * has to be created, so closing or asking again needs none.
 */
#include "shell/customer_display.h"

#include "core/url.h"

namespace larko {
namespace {

Json answer(const char* screen) { return Json{{"screen", screen}}; }

}  // namespace

CommandResult customer_display(WindowSet& windows, Displays& displays, const Json& args) {
  auto on = args.find("on");
  if (on == args.end() || !on->is_boolean())
    return std::unexpected(std::string("\"on\" must be true or false"));
  auto url_arg = args.find("url");
  if (url_arg != args.end() && !url_arg->is_string() && !url_arg->is_null())
    return std::unexpected(std::string("\"url\" must be text"));

  if (!windows.has_window(kMainWindow))
    return std::unexpected(std::string("the till window is not open"));
  std::optional<Monitor> till;
  // The primary monitor stands in when the till's own is unknown; with neither, `till` stays empty
  // and no second monitor is looked for.
  if (auto monitor = displays.window_monitor(kMainWindow); monitor && *monitor) {
    till = **monitor;
  } else if (auto primary = displays.primary_monitor(); primary && *primary) {
    till = **primary;
  }
  auto monitors = displays.monitors();
  if (!monitors) return std::unexpected(monitors.error());
  std::optional<Monitor> second;
  if (till) {
    for (const Monitor& monitor : *monitors) {
      // Monitors are told apart by origin alone, so clones at 0,0 count as one even when their
      // sizes differ.
      if (monitor.x != till->x || monitor.y != till->y) {
        second = monitor;
        break;
      }
    }
  }

  const bool open = windows.has_window(kCustomerWindow);
  const std::unique_ptr<ShellWindow> customer = windows.window(kCustomerWindow);
  if (!on->get<bool>()) {
    if (open) {
      if (auto destroyed = customer->destroy(); !destroyed)
        return std::unexpected(destroyed.error());
    }
    return answer("closed");
  }
  if (open) {
    if (!second) return answer("window");
    auto where = displays.window_monitor(kCustomerWindow);
    if (!where || !*where) return answer("window");
    // `till` holds a value here, because `second` is only ever set when it does.
    return answer(((*where)->x != till->x || (*where)->y != till->y) ? "second" : "window");
  }

  if (url_arg == args.end() || url_arg->is_null())
    return std::unexpected(std::string("no display address"));
  const std::string url = url_arg->get<std::string>();
  std::optional<UrlParts> parts = parse_url(url);
  if (!parts) return std::unexpected("bad display address: " + parse_url_error(url));
  // The port is not compared. The path must end exactly so: a trailing slash is refused.
  if (parts->scheme != "http" || parts->host != "127.0.0.1" ||
      !parts->path.ends_with("/customer-display"))
    return std::unexpected(std::string("not this till's customer display page"));

  WindowDescription window;
  window.label = kCustomerWindow;
  window.title = "Customer display";
  window.url = url;
  // Created hidden, so that the move to the second monitor comes before the window is shown.
  window.visible = false;
  window.focused = false;
  window.width = 1024;
  window.height = 600;
  window.decorations = !second;
  if (auto built = windows.create_window(window); !built) return std::unexpected(built.error());
  if (second) (void)customer->move_resize(*second);
  if (auto shown = customer->show(); !shown) return std::unexpected(shown.error());
  if (second) (void)customer->fullscreen_on(*second);
  (void)windows.window(kMainWindow)->focus();
  return answer(second ? "second" : "window");
}

}  // namespace larko
