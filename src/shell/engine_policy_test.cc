/*
 * Checks the proxy plan and the sandbox decision as tables of cases, each pairing an environment
 * with the whole struct expected back, so an unexpected extra field or note fails too. The
 * decision gets fake probes and never depends on the machine running the tests. Only the last test
 * calls the real probe, with a bus address chosen to make it fail.
 */
#include "shell/engine_policy.h"

#include <gtest/gtest.h>

namespace larko {
namespace {

std::vector<std::string> direct_and(std::vector<std::string> more) {
  // Built-in hosts come first because the vectors compare element by element, in the order
  // proxy_plan appends them.
  std::vector<std::string> hosts(std::begin(kDirectHosts), std::end(kDirectHosts));
  hosts.insert(hosts.end(), more.begin(), more.end());
  return hosts;
}

TEST(ProxyPlan, TheTillsOwnAddressesAlwaysGoDirect) {
  struct Case {
    const char* what;
    MapEnvironment env;
    ProxyPlan plan;
  };
  // Plans are written in field order: custom, default_proxy, schemes, ignore_hosts. An empty {} is
  // the default plan, with custom false. In the trimming case, ".lan,," leaves "," after .lan,
  // whose empty item is skipped.
  const Case cases[] = {
      {"no proxy variable: the desktop's settings", {}, {}},
      {"empty variables count as unset", {{"http_proxy", ""}, {"no_proxy", "localhost"}}, {}},
      {"http only, no_proxy unset",
       {{"http_proxy", "http://proxy:3128"}},
       {true, "", {{"http", "http://proxy:3128"}}, direct_and({})}},
      {"no_proxy naming only localhost still keeps 127.0.0.1 direct",
       {{"http_proxy", "http://proxy:3128"}, {"no_proxy", "localhost"}},
       {true, "", {{"http", "http://proxy:3128"}}, direct_and({"localhost"})}},
      {"lower case wins, upper case fills in, no_proxy items trimmed",
       {{"http_proxy", "http://lower:1"},
        {"HTTP_PROXY", "http://upper:2"},
        {"HTTPS_PROXY", "http://secure:3"},
        {"NO_PROXY", " cloud.example , .lan,,"}},
       {true,
        "",
        {{"http", "http://lower:1"}, {"https", "http://secure:3"}},
        direct_and({"cloud.example", ".lan"})}},
      {"all_proxy is the default",
       {{"all_proxy", "socks5://proxy:1080"}},
       {true, "socks5://proxy:1080", {}, direct_and({})}},
      {"no_proxy=* sends everything direct",
       {{"https_proxy", "http://proxy:3128"}, {"no_proxy", "*"}},
       {true, "", {}, direct_and({})}},
  };
  for (const Case& c : cases) EXPECT_EQ(proxy_plan(c.env), c.plan) << c.what;
}

TEST(SandboxDecision, OnWhereTheMachineCanRunItUnlessASettingForcesIt) {
  const auto runs = [] { return std::expected<void, std::string>(); };
  const auto cannot = [] {
    return std::expected<void, std::string>(std::unexpected(std::string("bwrap: No permissions")));
  };
  struct Case {
    // No value leaves LARKO_SANDBOX unset, which differs from setting it to an unknown word,
    // though "yes" must end in the same decision.
    std::optional<std::string> setting;
    bool machine_runs;
    SandboxDecision decision;
  };
  const Case cases[] = {
      {std::nullopt, true, {true, std::nullopt}},
      {std::nullopt, false,
       {false,
        "[shell] pages run without the engine's sandbox: this machine cannot run it (bwrap: No "
        "permissions)"}},
      {"off", true, {false, std::nullopt}},
      {"on", true, {true, std::nullopt}},
      {"on", false,
       {true,
        "[shell] the page sandbox is forced on, but this machine may not run it (bwrap: No "
        "permissions): pages may fail to start"}},
      {"yes", false,
       {false,
        "[shell] pages run without the engine's sandbox: this machine cannot run it (bwrap: No "
        "permissions)"}},
  };
  for (const Case& c : cases) {
    // A fresh environment for each case keeps one case's setting from reaching the next.
    MapEnvironment env;
    if (c.setting) env.set("LARKO_SANDBOX", *c.setting);
    // Wrapping both lambdas gives the two arms one std::function type.
    EXPECT_EQ(decide_sandbox(env, c.machine_runs ? std::function(runs) : std::function(cannot)),
              c.decision)
        << c.setting.value_or("unset") << " " << c.machine_runs;
  }
}

TEST(SandboxDecision, ABusAddressThatLeadsNowhereRulesTheSandboxOut) {
  EXPECT_EQ(bus_socket_path("unix:path=/run/user/1000/bus"), "/run/user/1000/bus");
  EXPECT_EQ(bus_socket_path("unix:path=/tmp/bus,guid=0123"), "/tmp/bus");
  // An abstract socket has no file to look up, so it must give no path rather than a wrong one.
  EXPECT_EQ(bus_socket_path("unix:abstract=/tmp/dbus-x"), std::nullopt);
  MapEnvironment env{{"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus"}};
  auto runs = machine_can_sandbox(env);
  // Stops the test here on success, since reading error() from an expected that holds a value is
  // undefined.
  ASSERT_FALSE(runs);
  // Unless the programs themselves are missing, which is said first.
  if (runs.error().find("is missing") == std::string::npos) {
    // Where both programs are present, the missing socket is found before bwrap is started, so
    // this text does not depend on whether the machine allows namespaces.
    EXPECT_EQ(runs.error(), "no session bus at /nonexistent/bus");
  }
}

}  // namespace
}  // namespace larko
