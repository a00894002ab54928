/*
 * Feeds navigation events by hand to the watcher and asks, with a command call, whether the main
 * window's page is trusted. Till joins a sidecar, already proven as generation 1, to the watcher
 * that reads it; load and no_commit play whole event sequences, prove moves the agent on, and call
 * puts the question. Gaining trust needs the events in the order decided, started, committed,
 * finished, with the same generation accepted throughout.
 */
#include "shell/page_trust.h"

#include <gtest/gtest.h>

#include <functional>
#include <vector>

namespace larko {
namespace {

// A child that never reports its own end, so the generation moves only when a test calls the
// sidecar.
class AlwaysRunning : public AgentChild {
 public:
  std::optional<bool> has_ended() override { return false; }
  void close_input() override {}
  void kill() override {}
};

constexpr char kTill[] = "http://127.0.0.1:7101/?agent=7101";
constexpr char kSplash[] = "larko://app/index.html";

/// A sidecar whose agent runs as generation 1, proven, on port 7101, and the
/// main window's navigation watcher.
struct Till {
  Till() {
    watcher.set_service(TillService{7101});
    prove(1);
  }
  /// Agents end and start until `generation` runs, which then proves itself.
  void prove(std::uint64_t generation) {
    // Odd generations are running agents, even ones the gaps between. From 1, prove(3) ends the
    // agent (2) and starts another (3); prove(1) at generation 1 skips the loop and only repeats
    // the proof, as the cases do after unproven().
    while (sidecar.generation() < generation) {
      if (sidecar.generation() % 2 == 1)
        sidecar.ended();
      else
        sidecar.started(std::make_unique<AlwaysRunning>());
    }
    sidecar.proven(generation);
  }
  /// A whole navigation that commits a document at `url` and loads it.
  void load(std::string_view url, std::string_view label = "main") {
    watcher.on_decision(label, url);
    watcher.on_started(label);
    watcher.on_committed(label, url);
    watcher.on_finished(label, url);
  }
  /// A navigation the page starts that never replaces it (an answer without
  /// content, a download, a cancelled load).
  void no_commit(std::string_view target, std::string_view shown) {
    // With no on_committed, on_finished falls back on the token that on_started saved from the
    // shown document, not on the target's.
    watcher.on_decision("main", target);
    watcher.on_started("main");
    watcher.on_finished("main", shown);
  }
  // The defaults describe the trusted caller, so a test changes only the part it wants refused.
  std::optional<std::string> call(std::string label = "main",
                                  std::optional<std::string> url = kTill) {
    return watcher.trusts(
        CommandCall{"restart_app", Json::object(), std::move(label), std::move(url)});
  }
  bool trusted() { return !call().has_value(); }

  Sidecar sidecar;
  // Declared after sidecar because it keeps a reference to it: members are built in this order and
  // destroyed in reverse.
  NavigationWatcher watcher{sidecar};
};

class PageTrustTest : public ::testing::Test, public Till {};

TEST_F(PageTrustTest, ProvenTillScreenIsTrustedOnceLoaded) {
  watcher.on_decision("main", kTill);
  watcher.on_started("main");
  EXPECT_EQ(call(), kUntrustedScreen) << "not while it loads";
  watcher.on_committed("main", kTill);
  EXPECT_EQ(call(), kUntrustedScreen) << "not before it has loaded";
  watcher.on_finished("main", kTill);
  // The token is the generation itself, here the 1 proven in Till's constructor.
  EXPECT_EQ(watcher.page_token(), 1u);
  EXPECT_EQ(call(), std::nullopt);
}

TEST_F(PageTrustTest, TrustFollowsTheCommittedDocument) {
  struct Case {
    const char* what;
    std::function<void(Till&)> steps;
    bool trusted;
  };
  // Each case starts with generation 1 proven and no page loaded, and states the trust expected
  // after its last step.
  const std::vector<Case> cases = {
      {"loaded through localhost", [](auto& t) { t.load("http://localhost:7101/"); }, false},
      {"the splash page", [](auto& t) { t.load(kSplash); }, false},
      {"loaded before the proof",
       [](auto& t) {
         t.sidecar.unproven();
         t.load(kTill);
         // The page was loaded with token 0, and a later proof does not raise it.
         t.prove(1);
       },
       false},
      {"agent restarted after loading",
       [](auto& t) {
         t.load(kTill);
         // The page keeps token 1 while the accepted generation is now 3, so the guard's
         // comparison fails.
         t.prove(3);
       },
       false},
      {"reloaded after the restart",
       [](auto& t) {
         t.load(kTill);
         t.prove(3);
         t.load(kTill);
       },
       true},
      {"untrusted page, then an answer without content",
       [](auto& t) {
         t.sidecar.unproven();
         t.load(kTill);
         t.prove(1);
         t.no_commit("http://127.0.0.1:7101/nothing", kTill);
       },
       false},
      {"untrusted page cancels the reload",
       [](auto& t) {
         t.sidecar.unproven();
         t.load(kTill);
         t.prove(1);
         // The reload's target earns token 1, but without a commit the old document's token 0 is
         // what counts.
         t.no_commit(kTill, kTill);
       },
       false},
      {"trusted page starts a download and stays",
       [](auto& t) {
         t.load(kTill);
         t.no_commit("http://127.0.0.1:7101/receipt.pdf", kTill);
       },
       true},
      {"trusted page loses trust when the agent restarts during its own navigation",
       [](auto& t) {
         t.load(kTill);
         t.watcher.on_decision("main", "http://127.0.0.1:7101/nothing");
         t.watcher.on_started("main");
         t.prove(3);
         // The saved token 1 is checked again here against the accepted generation 3, and is
         // dropped.
         t.watcher.on_finished("main", kTill);
       },
       false},
      {"page process ended under the trusted page",
       [](auto& t) {
         t.load(kTill);
         t.watcher.on_process_ended("main");
       },
       false},
      {"page process ended during a load, then the load finishes",
       [](auto& t) {
         t.load(kTill);
         t.watcher.on_decision("main", kTill);
         t.watcher.on_started("main");
         t.watcher.on_committed("main", kTill);
         t.watcher.on_process_ended("main");
         // The process end cleared the commit and both tokens, so this late event finds nothing to
         // confirm.
         t.watcher.on_finished("main", kTill);
       },
       false},
      {"loaded again after its page process ended",
       [](auto& t) {
         t.load(kTill);
         t.watcher.on_process_ended("main");
         t.load(kTill);
       },
       true},
      {"another window's page process ended",
       [](auto& t) {
         t.load(kTill);
         t.watcher.on_process_ended("customer");
       },
       true},
      {"a load the engine did not decide on first",
       [](auto& t) {
         // Without a decision there is no known target, so the navigation gets token 0 even though
         // it commits at the till's address.
         t.watcher.on_started("main");
         t.watcher.on_committed("main", kTill);
         t.watcher.on_finished("main", kTill);
       },
       false},
      {"a frame's decision for elsewhere came last",
       [](auto& t) {
         t.watcher.on_decision("main", kTill);
         // Only the last decision is kept; it replaces the till's target, so the start that
         // follows claims nothing.
         t.watcher.on_decision("main", "http://evil.example/frame");
         t.watcher.on_started("main");
         t.watcher.on_committed("main", kTill);
         t.watcher.on_finished("main", kTill);
       },
       false},
      {"decided before the proof, started after it",
       [](auto& t) {
         t.sidecar.unproven();
         t.watcher.on_decision("main", kTill);
         // The decision recorded token 0, and on_started does not accept a proof that came after
         // it.
         t.prove(1);
         t.watcher.on_started("main");
         t.watcher.on_committed("main", kTill);
         t.watcher.on_finished("main", kTill);
       },
       false},
      {"committed after the agent changed",
       [](auto& t) {
         t.watcher.on_decision("main", kTill);
         t.watcher.on_started("main");
         // The navigation started with token 1; at the commit the own service gives 3, so the
         // committed token becomes 0.
         t.prove(3);
         t.watcher.on_committed("main", kTill);
         t.watcher.on_finished("main", kTill);
       },
       false},
      {"redirected away and back",
       [](auto& t) {
         t.watcher.on_decision("main", kTill);
         t.watcher.on_started("main");
         t.watcher.on_redirected("main", "http://127.0.0.1:9000/bounce");
         // The first redirect already set the navigation's token to 0, and coming back cannot
         // restore it.
         t.watcher.on_redirected("main", kTill);
         t.watcher.on_committed("main", kTill);
         t.watcher.on_finished("main", kTill);
       },
       false},
      {"redirected within the own service",
       [](auto& t) {
         t.watcher.on_decision("main", "http://127.0.0.1:7101/start");
         t.watcher.on_started("main");
         t.watcher.on_redirected("main", kTill);
         t.watcher.on_committed("main", kTill);
         t.watcher.on_finished("main", kTill);
       },
       true},
      {"committed elsewhere",
       [](auto& t) {
         t.watcher.on_decision("main", kTill);
         t.watcher.on_started("main");
         t.watcher.on_committed("main", "http://evil.example/");
         t.watcher.on_finished("main", "http://evil.example/");
       },
       false},
      {"a second load replaces one under way",
       [](auto& t) {
         t.load(kTill);
         t.watcher.on_decision("main", "http://127.0.0.1:7101/a");
         t.watcher.on_started("main");
         t.watcher.on_decision("main", "http://127.0.0.1:7101/b");
         // A load is already under way, so this start leaves the saved document token at 1. Saving
         // again would copy the page token, which is 0 during a load, and lose the trust.
         t.watcher.on_started("main");
         t.watcher.on_finished("main", kTill);
       },
       true},
      {"other windows do not touch the main window's trust",
       [](auto& t) {
         t.load(kTill);
         t.load("http://evil.example/", "customer");
       },
       true},
  };
  for (const Case& c : cases) {
    // A new Till for each case, so that no generation or token carries over; the fixture's own one
    // is not used here.
    Till t;
    c.steps(t);
    EXPECT_EQ(t.trusted(), c.trusted) << c.what;
  }
}

TEST_F(PageTrustTest, GuardChecksTheCallerToo) {
  // The page itself is trusted first, so each refusal below comes from the label or address in the
  // call.
  load(kTill);
  struct Case {
    const char* what;
    std::string label;
    std::optional<std::string> url;
  };
  const std::vector<Case> cases = {
      {"another window", "customer", "http://127.0.0.1:7101/customer-display"},
      {"address unreadable", "main", std::nullopt},
      {"page moved elsewhere since", "main", "http://127.0.0.1:7102/"},
  };
  for (const Case& c : cases) EXPECT_EQ(call(c.label, c.url), kUntrustedScreen) << c.what;
  // The refused calls did not change the page's trust.
  EXPECT_EQ(call(), std::nullopt);
}

TEST_F(PageTrustTest, AnAgentBeingStoppedIsNotAccepted) {
  load(kTill);
  sidecar.stop();
  EXPECT_EQ(sidecar.accepted_generation(), 0u);
  // The page still has token 1, but no generation is accepted any more, so the guard refuses.
  EXPECT_EQ(call(), kUntrustedScreen);
}

}  // namespace
}  // namespace larko
