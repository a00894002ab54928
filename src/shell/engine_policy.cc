/*
 * Turns environment variables and a probe of the machine into the page engine's proxy and sandbox
 * settings. The proxy plan and the sandbox decision depend only on their arguments; the checks
 * that touch the machine sit in one probe, which can be handed to the decision as its callback.
 * That probe looks for programs first, then the session bus, and starts a trial bwrap last, so the
 * first obstacle found is the reason reported.
 */
#include "shell/engine_policy.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "core/process.h"
#include "core/text.h"

namespace larko {
namespace {

// The first of the two spellings that is set and not empty.
std::optional<std::string> variable(const Environment& env, const char* lower, const char* upper) {
  if (auto value = env.get_non_empty(lower)) return value;
  return env.get_non_empty(upper);
}

// Where the engine was built to find its sandbox's programs.
constexpr char kBubblewrap[] = "/usr/bin/bwrap";
constexpr char kDbusProxy[] = "/usr/bin/xdg-dbus-proxy";

}  // namespace

ProxyPlan proxy_plan(const Environment& env) {
  ProxyPlan plan;
  const auto all = variable(env, "all_proxy", "ALL_PROXY");
  const auto http = variable(env, "http_proxy", "HTTP_PROXY");
  const auto https = variable(env, "https_proxy", "HTTPS_PROXY");
  const auto none = variable(env, "no_proxy", "NO_PROXY");
  // no_proxy alone does not make a plan custom: with no proxy to bypass, the desktop's settings
  // stay in force.
  if (!all && !http && !https) return plan;
  plan.custom = true;
  plan.ignore_hosts.assign(std::begin(kDirectHosts), std::end(kDirectHosts));
  // custom is already true here with no proxy filled in, which means direct rather than the
  // desktop's settings.
  if (none && trim_space(*none) == "*") return plan;  // everything direct
  if (all) plan.default_proxy = *all;
  if (http) plan.schemes.emplace_back("http", *http);
  if (https) plan.schemes.emplace_back("https", *https);
  if (none) {
    std::string_view rest = *none;
    while (!rest.empty()) {
      const std::size_t comma = rest.find(',');
      const std::string_view host = trim_space(rest.substr(0, comma));
      if (!host.empty()) plan.ignore_hosts.emplace_back(host);
      // The last item needs its own case: npos + 1 wraps to 0, so substr would return the same
      // text and the loop would never end.
      rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    }
  }
  return plan;
}

SandboxDecision decide_sandbox(const Environment& env,
                               const std::function<std::expected<void, std::string>()>& can_run) {
  const auto setting = env.get("LARKO_SANDBOX");
  // Forced off returns before the probe, so no trial process is started.
  if (setting == "off") return {false, std::nullopt};
  // Probed even when forced on, because the note quotes the reason. A setting other than "on" or
  // "off", such as "yes", is decided by the probe alone.
  auto runs = can_run();
  if (setting == "on") {
    if (runs) return {true, std::nullopt};
    return {true, "[shell] the page sandbox is forced on, but this machine may not run it (" +
                      runs.error() + "): pages may fail to start"};
  }
  if (runs) return {true, std::nullopt};
  return {false, "[shell] pages run without the engine's sandbox: this machine cannot run it (" +
                     runs.error() + ")"};
}

std::optional<std::string> bus_socket_path(std::string_view address) {
  constexpr std::string_view kPath = "unix:path=";
  if (!address.starts_with(kPath)) return std::nullopt;
  address.remove_prefix(kPath.size());
  // Without a comma, find gives npos and substr keeps the whole remainder.
  return std::string(address.substr(0, address.find(',')));
}

std::expected<void, std::string> machine_can_sandbox(const Environment& env) {
  for (const char* program : {kBubblewrap, kDbusProxy})
    if (::access(program, X_OK) != 0) return std::unexpected(std::string(program) + " is missing");
  if (auto address = env.get_non_empty("DBUS_SESSION_BUS_ADDRESS")) {
    auto path = bus_socket_path(*address);
    struct stat bus;
    // An address of another kind yields no path and is not checked. The stat call must come first,
    // since bus is only filled in when it succeeds.
    if (path && (::stat(path->c_str(), &bus) != 0 || !S_ISSOCK(bus.st_mode)))
      return std::unexpected("no session bus at " + *path);
  }
  SpawnOptions options;
  options.program = kBubblewrap;
  // The namespaces the engine makes for its page processes.
  options.args = {"--unshare-user-try", "--unshare-pid", "--unshare-ipc", "--unshare-uts",
                  "--unshare-cgroup-try", "--die-with-parent", "--ro-bind", "/", "/", "/bin/true"};
  options.in = Stdio::null();
  options.out = Stdio::null();
  options.err = Stdio::pipe();
  auto child = spawn(options);
  if (!child) return std::unexpected("bwrap: " + child.error());
  // Drain stderr before waiting: a child blocked on a full pipe would never exit.
  std::string said = read_all(child->stderr_pipe().get());
  const int status = child->wait();
  // WEXITSTATUS only means something after a normal exit, so a child killed by a signal counts as
  // a failure.
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
  said = std::string(trim_space(said));
  return std::unexpected("bwrap: " + (said.empty() ? std::string("it failed") : said.substr(0, 200)));
}

}  // namespace larko
