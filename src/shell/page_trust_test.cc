#include "shell/page_trust.h"

#include <gtest/gtest.h>

namespace larko {
namespace {

class AlwaysRunning : public AgentChild {
 public:
  std::optional<bool> has_ended() override { return false; }
  void close_input() override {}
  void kill() override {}
};

/// A sidecar whose agent runs as generation 1, proven, on port 7101.
class PageTrustTest : public ::testing::Test {
 public:
  PageTrustTest() {
    sidecar.port = 7101;
    sidecar.set_child(std::make_unique<AlwaysRunning>());
    sidecar.generation = 1;
    sidecar.proven_generation = 1;
  }
  void load(std::string_view label, std::string_view url) {
    on_navigation_started(sidecar, label, url);
    on_load_finished(sidecar, label, url);
  }
  std::optional<std::string> call(std::string command, std::string label,
                                  std::optional<std::string> url) {
    return guard_command(sidecar, CommandCall{std::move(command), Json::object(),
                                              std::move(label), std::move(url)});
  }
  Sidecar sidecar;
  const std::string till = "http://127.0.0.1:7101/?agent=7101";
};

TEST_F(PageTrustTest, ProvenTillScreenRunsGuardedCommands) {
  load("main", till);
  EXPECT_EQ(sidecar.page_token, 1u);
  for (const char* command : {"reset_device", "update_status", "update_now", "fingerprint_allow",
                              "customer_display", "restart_app"})
    EXPECT_EQ(call(command, "main", till), std::nullopt) << command;
}

TEST_F(PageTrustTest, UntrustedPagesAreRefused) {
  struct Case {
    const char* what;
    std::function<void(PageTrustTest&)> setup;
    std::string label;
    std::optional<std::string> url;
  };
  const std::vector<Case> cases = {
      {"loaded through localhost", [](auto& t) { t.load("main", "http://localhost:7101/"); },
       "main", "http://localhost:7101/"},
      {"another window", [](auto& t) { t.load("main", t.till); }, "customer",
       "http://127.0.0.1:7101/customer-display"},
      {"address unreadable", [](auto& t) { t.load("main", t.till); }, "main", std::nullopt},
      {"page moved elsewhere since", [](auto& t) { t.load("main", t.till); }, "main",
       "http://127.0.0.1:7102/"},
      {"splash page", [](auto& t) { t.load("main", "larko://app/index.html"); }, "main",
       "larko://app/index.html"},
      {"loaded before the proof",
       [](auto& t) {
         t.sidecar.proven_generation = 0;
         t.load("main", t.till);
         t.sidecar.proven_generation = 1;
       },
       "main", "http://127.0.0.1:7101/?agent=7101"},
      {"agent restarted after loading",
       [](auto& t) {
         t.load("main", t.till);
         t.sidecar.generation = 3;
         t.sidecar.proven_generation = 3;
       },
       "main", "http://127.0.0.1:7101/?agent=7101"},
      {"redirected away during the load",
       [](auto& t) {
         on_navigation_started(t.sidecar, "main", t.till);
         on_load_finished(t.sidecar, "main", "http://evil.example/");
       },
       "main", "http://127.0.0.1:7101/?agent=7101"},
      {"navigation under way",
       [](auto& t) {
         t.load("main", t.till);
         on_navigation_started(t.sidecar, "main", t.till);
       },
       "main", "http://127.0.0.1:7101/?agent=7101"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    sidecar.page_token = 0;
    sidecar.navigation_token = 0;
    sidecar.generation = 1;
    sidecar.proven_generation = 1;
    c.setup(*this);
    EXPECT_EQ(call("restart_app", c.label, c.url), kUntrustedScreen);
  }
}

TEST_F(PageTrustTest, ReloadAfterRestartRestoresTrust) {
  load("main", till);
  sidecar.generation = 3;
  sidecar.proven_generation = 3;
  EXPECT_EQ(call("update_now", "main", till), kUntrustedScreen);
  load("main", till);
  EXPECT_EQ(call("update_now", "main", till), std::nullopt);
}

TEST_F(PageTrustTest, OtherWindowsDoNotTouchTheTokens) {
  load("main", till);
  load("customer", "http://evil.example/");
  EXPECT_EQ(sidecar.page_token, 1u);
}

TEST_F(PageTrustTest, UnguardedCommandsPassUnchanged) {
  EXPECT_EQ(call("setup_context", "main", "larko://app/setup.html"), std::nullopt);
  EXPECT_EQ(call("anything_else", "customer", std::nullopt), std::nullopt);
}

}  // namespace
}  // namespace larko
