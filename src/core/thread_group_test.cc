#include "core/thread_group.h"

#include <gtest/gtest.h>

#include <atomic>

namespace larko {
namespace {

using namespace std::chrono_literals;

TEST(ThreadGroup, StopWakesSleepersAndJoinsEveryThread) {
  std::atomic<int> woke_early = 0, finished = 0;
  {
    ThreadGroup group;
    for (int i = 0; i < 3; ++i)
      ASSERT_TRUE(group.start([&] {
        // Far longer than any test may take: only the stop can end it.
        if (!group.signal().sleep_for(1h)) ++woke_early;
        ++finished;
      }));
    group.stop_and_join();
    EXPECT_EQ(finished, 3) << "joined: every thread has ended";
    EXPECT_EQ(woke_early, 3);
    EXPECT_FALSE(group.start([] {})) << "a stopping group starts nothing";
  }
}

TEST(ThreadGroup, DestructionStopsAndJoins) {
  std::atomic<bool> ended = false;
  {
    ThreadGroup group;
    ASSERT_TRUE(group.start([&] {
      while (group.signal().sleep_for(1h)) {
      }
      ended = true;
    }));
  }
  EXPECT_TRUE(ended);
}

TEST(StopSignal, SleepsTheWholeTimeWithoutAStop) {
  StopSignal signal;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(signal.sleep_for(20ms));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 20ms);
  signal.request_stop();
  EXPECT_FALSE(signal.sleep_for(1h));
  EXPECT_TRUE(signal.stop_requested());
}

}  // namespace
}  // namespace larko
