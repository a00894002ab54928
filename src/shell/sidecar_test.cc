#include "shell/sidecar.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "shell/till_service.h"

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

  EXPECT_EQ(sidecar.started(std::make_unique<FakeChild>(state)), 1u);
  EXPECT_EQ(sidecar.accepted_generation(), 0u);  // runs, not proven yet
  sidecar.proven(1);
  EXPECT_EQ(sidecar.accepted_generation(), 1u);
  state->ended = std::nullopt;
  EXPECT_EQ(sidecar.accepted_generation(), 0u);  // state unreadable
  state->ended = true;
  EXPECT_EQ(sidecar.accepted_generation(), 0u);  // ended, watch has not noticed
  EXPECT_TRUE(sidecar.child_gone());
  sidecar.ended();
  EXPECT_EQ(sidecar.generation(), 2u);
  EXPECT_EQ(sidecar.accepted_generation(), 0u);
  // The next child is a generation of its own, not accepted on the old proof.
  EXPECT_EQ(sidecar.started(std::make_unique<FakeChild>(std::make_shared<FakeChild::State>())), 3u);
  EXPECT_EQ(sidecar.accepted_generation(), 0u);
  sidecar.unproven();
  EXPECT_EQ(sidecar.proven_generation(), 0u);
}

TEST(Sidecar, StopClosesInputThenKillsAfterTheGrace) {
  Sidecar sidecar;
  auto polite = std::make_shared<FakeChild::State>();
  sidecar.started(std::make_unique<FakeChild>(polite));
  sidecar.stop(std::chrono::milliseconds(300));
  EXPECT_TRUE(sidecar.stopping());
  EXPECT_EQ(polite->closes, 1);
  EXPECT_EQ(polite->kills, 0);

  Sidecar other;
  auto stubborn = std::make_shared<FakeChild::State>();
  stubborn->ends_on_close = false;
  other.started(std::make_unique<FakeChild>(stubborn));
  auto start = std::chrono::steady_clock::now();
  other.stop(std::chrono::milliseconds(300));
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(300));
  EXPECT_EQ(stubborn->kills, 1);
  EXPECT_TRUE(other.child_gone());
}

TEST(Sidecar, StopHoldingTheLockKeepsNoReaderWaiting) {
  // A child that ends only when told, from another thread.
  class Stubborn : public AgentChild {
   public:
    explicit Stubborn(std::atomic<bool>& ended) : ended_(ended) {}
    std::optional<bool> has_ended() override { return ended_.load(); }
    void close_input() override {}
    void kill() override { ended_ = true; }

   private:
    std::atomic<bool>& ended_;
  };
  std::atomic<bool> ended{false};
  Sidecar sidecar;
  sidecar.proven(sidecar.started(std::make_unique<Stubborn>(ended)));
  ASSERT_EQ(sidecar.accepted_generation(), 1u);
  // Stop waits out a long grace for a child that does not end, holding the
  // lock; the window's thread asks meanwhile, as the probe and the guard do.
  std::atomic<bool> stopped{false};
  std::thread stopper([&] {
    sidecar.stop(std::chrono::minutes(5));
    stopped = true;
  });
  while (!sidecar.stopping()) std::this_thread::yield();
  EXPECT_EQ(sidecar.accepted_generation(), 0u);
  EXPECT_FALSE(stopped.load()) << "the answer came before the stop ended";
  // Ending the child lets the stop return.
  ended = true;
  stopper.join();
}

TEST(Sidecar, StopWithoutChildReturnsAtOnceAndStaysStopped) {
  Sidecar sidecar;
  sidecar.stop();
  EXPECT_TRUE(sidecar.stopping());
  EXPECT_TRUE(sidecar.child_gone());
}

TEST(TillService, OwnServiceUrlIsTheLiteralLoopbackAtThePort) {
  EXPECT_FALSE(TillService{}.is_own_service_url("http://127.0.0.1:7101/"));  // port unknown
  const TillService service{7101};
  EXPECT_EQ(service.origin(), "http://127.0.0.1:7101");
  EXPECT_EQ(service.capability_pattern(), "http://127.0.0.1:7101/*");
  EXPECT_EQ(service.address("/kds?agent=7101"), "http://127.0.0.1:7101/kds?agent=7101");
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
    EXPECT_EQ(service.is_own_service_url(c.url), c.own);
  }
}

}  // namespace
}  // namespace larko
