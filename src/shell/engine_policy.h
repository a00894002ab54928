#pragma once

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/env.h"

namespace larko {

/// The hosts that never go through a proxy, whatever the environment says:
/// the till's own address and the other names of this machine.
inline constexpr const char* kDirectHosts[] = {"127.0.0.0/8", "localhost", "::1"};

/// How the page engine reaches the network. The environment's proxy
/// variables (lower case first, as curl reads them) keep serving the
/// cloud; the till's own addresses always go direct.
struct ProxyPlan {
  /// False: no proxy variable is set, and the engine keeps the desktop's own
  /// proxy settings, whose defaults exempt this machine too.
  bool custom = false;
  std::string default_proxy;  ///< all_proxy; empty: direct
  std::vector<std::pair<std::string, std::string>> schemes;  ///< "http"/"https" → proxy
  std::vector<std::string> ignore_hosts;                     ///< kDirectHosts, then no_proxy
  bool operator==(const ProxyPlan&) const = default;
};

ProxyPlan proxy_plan(const Environment& env);

/// Whether pages run in the engine's sandbox (bubblewrap, with xdg-dbus-proxy
/// for the session bus). LARKO_SANDBOX=on or off forces it; otherwise it is
/// on where `can_run` finds the machine able to run it. `note` is the one log
/// line that says why pages run without it, or that it was forced on where
/// it may fail.
struct SandboxDecision {
  bool enabled = false;
  std::optional<std::string> note;
  bool operator==(const SandboxDecision&) const = default;
};

SandboxDecision decide_sandbox(const Environment& env,
                               const std::function<std::expected<void, std::string>()>& can_run);

/// Whether this machine can run the engine's sandbox: bwrap and
/// xdg-dbus-proxy where the engine looks for them, bwrap able to make the
/// namespaces the engine asks for (a container may forbid them), and the
/// session bus that `env` names there, since the engine ends the whole
/// shell when it cannot hand the bus to its pages.
std::expected<void, std::string> machine_can_sandbox(const Environment& env);

/// The socket path of a session bus address "unix:path=…[,…]"; nothing for
/// any other kind of address.
std::optional<std::string> bus_socket_path(std::string_view address);

}  // namespace larko
