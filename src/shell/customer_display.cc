/*
 * Checks the arguments, works out the till's monitor and a second one, then closes the customer
 * window, reports where it is, or creates it. The page address is examined only when a window has
 * to be created, so asking again while one is open changes nothing. Monitors are told apart by
 * their top-left corner.
 */
#include "shell/customer_display.h"

#include "core/url.h"

namespace larko {
namespace {

Json answer(const char* screen) { return Json{{"screen", screen}}; }

}  // namespace

CommandResult customer_display(WindowShell& shell, const Json& args) {
  auto on = args.find("on");
  if (on == args.end() || !on->is_boolean())
    return std::unexpected(std::string("\"on\" must be true or false"));
  auto url_arg = args.find("url");
  if (url_arg != args.end() && !url_arg->is_string() && !url_arg->is_null())
    return std::unexpected(std::string("\"url\" must be text"));

  if (!shell.has_window(kMainWindow)) return std::unexpected(std::string("the till window is not open"));
  std::optional<Monitor> till;
  // An error and an empty answer both fall through to the primary monitor. With neither known,
  // `till` stays empty and no second monitor is looked for.
  if (auto monitor = shell.window_monitor(kMainWindow); monitor && *monitor) {
    till = **monitor;
  } else if (auto primary = shell.primary_monitor(); primary && *primary) {
    till = **primary;
  }
  auto monitors = shell.monitors();
  if (!monitors) return std::unexpected(monitors.error());
  std::optional<Monitor> second;
  if (till) {
    for (const Monitor& monitor : *monitors) {
      // Mirrored monitors share a corner, so 1920x1080 and 1280x800, both at 0,0, count as one.
      if (monitor.x != till->x || monitor.y != till->y) {
        second = monitor;
        break;
      }
    }
  }

  const bool open = shell.has_window(kCustomerWindow);
  if (!on->get<bool>()) {
    if (open) {
      if (auto destroyed = shell.destroy_window(kCustomerWindow); !destroyed)
        return std::unexpected(destroyed.error());
    }
    return answer("closed");
  }
  if (open) {
    // Also guards the reads of `till` below: `second` is set only when `till` is.
    if (!second) return answer("window");
    auto where = shell.window_monitor(kCustomerWindow);
    if (!where || !*where) return answer("window");
    return answer(((*where)->x != till->x || (*where)->y != till->y) ? "second" : "window");
  }

  if (url_arg == args.end() || url_arg->is_null())
    return std::unexpected(std::string("no display address"));
  const std::string url = url_arg->get<std::string>();
  std::optional<UrlParts> parts = parse_url(url);
  if (!parts) return std::unexpected("bad display address: " + parse_url_error(url));
  // The host is compared as text, so "localhost" is refused.
  if (parts->scheme != "http" || parts->host != "127.0.0.1" ||
      !parts->path.ends_with("/customer-display"))
    return std::unexpected(std::string("not this till's customer display page"));

  WindowDescription window;
  window.label = kCustomerWindow;
  window.title = "Customer display";
  window.url = url;
  // Stays hidden until it has been moved, so that it does not appear over the till first.
  window.visible = false;
  window.focused = false;
  window.width = 1024;
  window.height = 600;
  window.decorations = !second;
  if (auto built = shell.create_window(window); !built) return std::unexpected(built.error());
  if (second) (void)shell.move_resize(kCustomerWindow, *second);
  if (auto shown = shell.show(kCustomerWindow); !shown) return std::unexpected(shown.error());
  if (second) (void)shell.fullscreen_on(kCustomerWindow, *second);
  (void)shell.focus(kMainWindow);
  return answer(second ? "second" : "window");
}

}  // namespace larko
