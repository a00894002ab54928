#include "shell/sidecar.h"

#include <gtest/gtest.h>

namespace larko {
namespace {

/// A child whose state the test sets; counts what the sidecar did to it.
class FakeChild : public AgentChild {
 public:
  struct State {
    std::optional<bool> ended = false;
    bool ends_on_close = true;
    int closes = 0, kills = 0;
  };
  explicit FakeChild(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::optional<bool> has_ended() override { return state_->ended; }
  void close_input() override {
    ++state_->closes;
    if (state_->ends_on_close) state_->ended = true;
  }
  void kill() override { ++state_->kills; }

 private:
  std::shared_ptr<FakeChild::State> state_;
};

TEST(Sidecar, AcceptsOnlyARunningProvenChild) {
  Sidecar sidecar;
  auto state = std::make_shared<FakeChild::State>();
  EXPECT_EQ(sidecar.accepted_generation(), 0u);  // no child

  sidecar.set_child(std::make_unique<FakeChild>(state));
  sidecar.generation = 1;
  EXPECT_EQ(sidecar.accepted_generation(), 0u);  // runs, not proven yet
  sidecar.proven_generation = 1;
  EXPECT_EQ(sidecar.accepted_generation(), 1u);
  state->ended = std::nullopt;
  EXPECT_EQ(sidecar.accepted_generation(), 0u);  // state unreadable
  state->ended = true;
  EXPECT_EQ(sidecar.accepted_generation(), 0u);  // ended, watch has not noticed
  EXPECT_TRUE(sidecar.child_gone());
  sidecar.generation = 2;
  EXPECT_EQ(sidecar.accepted_generation(), 0u);
}

TEST(Sidecar, StopClosesInputThenKillsAfterTheGrace) {
  Sidecar sidecar;
  auto polite = std::make_shared<FakeChild::State>();
  sidecar.set_child(std::make_unique<FakeChild>(polite));
  sidecar.stop(std::chrono::milliseconds(300));
  EXPECT_TRUE(sidecar.stopping);
  EXPECT_EQ(polite->closes, 1);
  EXPECT_EQ(polite->kills, 0);

  Sidecar other;
  auto stubborn = std::make_shared<FakeChild::State>();
  stubborn->ends_on_close = false;
  other.set_child(std::make_unique<FakeChild>(stubborn));
  auto start = std::chrono::steady_clock::now();
  other.stop(std::chrono::milliseconds(300));
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(300));
  EXPECT_EQ(stubborn->kills, 1);
  EXPECT_TRUE(other.child_gone());
}

TEST(Sidecar, StopWithoutChildReturnsAtOnceAndStaysStopped) {
  Sidecar sidecar;
  sidecar.stop();
  EXPECT_TRUE(sidecar.stopping);
  EXPECT_TRUE(sidecar.child_gone());
}

TEST(Sidecar, OwnServiceUrlIsTheLiteralLoopbackAtThePort) {
  Sidecar sidecar;
  EXPECT_FALSE(sidecar.is_own_service_url("http://127.0.0.1:7101/"));  // port unknown
  sidecar.port = 7101;
  struct Case {
    const char* url;
    bool own;
  };
  for (const Case& c : std::vector<Case>{
           {"http://127.0.0.1:7101/", true},
           {"http://127.0.0.1:7101", true},
           {"http://127.0.0.1:7101/kds?agent=7101&stations=make", true},
           {"HTTP://127.0.0.1:7101/", true},
           {"http://localhost:7101/", false},
           {"http://127.0.0.1:7102/", false},
           {"http://127.0.0.1/", false},
           {"https://127.0.0.1:7101/", false},
           {"http://127.0.0.2:7101/", false},
           {"http://127.0.0.1.evil.example:7101/", false},
           {"larko://app/index.html", false},
           {"", false},
           {"garbage", false},
       }) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(sidecar.is_own_service_url(c.url), c.own);
  }
}

}  // namespace
}  // namespace larko
