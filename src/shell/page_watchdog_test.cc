#include "shell/page_watchdog.h"

#include <gtest/gtest.h>

namespace larko {
namespace {

using namespace std::chrono_literals;
using Action = PageWatchdog::Action;

TEST(PageWatchdog, AsksOnceASecondAndEndsAPageSilentForTenSeconds) {
  PageWatchdog watchdog;
  const PageWatchdog::Clock::time_point start{};
  // An answering page is asked at every tick.
  for (int s = 0; s < 3; ++s) {
    ASSERT_EQ(watchdog.tick(start + std::chrono::seconds(s)), Action::kAsk);
    watchdog.answered(watchdog.asked());
  }
  // Then it goes silent: asked at 3 s, ended at 13 s, once.
  ASSERT_EQ(watchdog.tick(start + 3s), Action::kAsk);
  for (int s = 4; s < 13; ++s) EXPECT_EQ(watchdog.tick(start + std::chrono::seconds(s)), Action::kWait);
  EXPECT_EQ(watchdog.tick(start + 13s), Action::kEnd);
  EXPECT_TRUE(watchdog.ending());
  EXPECT_EQ(watchdog.tick(start + 14s), Action::kWait) << "ended once per silence";
  // Its process ends: the next tick asks the new one.
  watchdog.restart();
  EXPECT_FALSE(watchdog.ending());
  EXPECT_EQ(watchdog.tick(start + 15s), Action::kAsk);
}

TEST(PageWatchdog, OnlyTheAnswerToTheLastQuestionCounts) {
  PageWatchdog watchdog;
  const PageWatchdog::Clock::time_point start{};
  ASSERT_EQ(watchdog.tick(start), Action::kAsk);
  const auto first = watchdog.asked();
  // A new document came meanwhile: its question is asked afresh.
  watchdog.restart();
  ASSERT_EQ(watchdog.tick(start + 1s), Action::kAsk);
  watchdog.answered(first);  // the old document's late answer
  EXPECT_EQ(watchdog.tick(start + 2s), Action::kWait);
  watchdog.answered(watchdog.asked());
  EXPECT_EQ(watchdog.tick(start + 3s), Action::kAsk);
}

}  // namespace
}  // namespace larko
