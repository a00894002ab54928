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

TEST(PageWatchdog, AnAnswerByItsLowByteNamesTheLatestQuestionWithIt) {
  struct Case {
    int questions;       // asked so far, each answered but the last
    std::uint8_t byte;   // what came back
    bool answers_last;
  };
  const Case cases[] = {
      {1, 1, true},
      {255, 255, true},
      {256, 0, true},     // the serial's low byte wraps
      {300, 44, true},    // 300 = 256 + 44
      {300, 43, false},   // the question before: already answered, or late
      {300, 45, false},   // 256 questions back: never this one
  };
  for (const auto& c : cases) {
    PageWatchdog watchdog;
    const PageWatchdog::Clock::time_point start{};
    for (int i = 0; i < c.questions; ++i) {
      ASSERT_EQ(watchdog.tick(start + std::chrono::seconds(i)), Action::kAsk);
      if (i + 1 < c.questions) watchdog.answered(watchdog.asked());
    }
    watchdog.answered_low_byte(c.byte);
    EXPECT_EQ(watchdog.tick(start + std::chrono::seconds(c.questions)),
              c.answers_last ? Action::kAsk : Action::kWait)
        << c.questions << " questions, byte " << int(c.byte);
  }
}

}  // namespace
}  // namespace larko
