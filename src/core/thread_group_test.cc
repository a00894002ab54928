/*
 * Runs real threads to check that a group stops, joins and names them, and that the system clock's
 * sleep honours a stop token. The sleeps of an hour make a lost stop show as a hang. Counters and
 * flags are declared before the group, so they outlive the threads that write them.
 */
#include "core/thread_group.h"

#include <gtest/gtest.h>

#include <pthread.h>

#include <atomic>
#include <future>
#include <string>

#include "core/clock.h"

namespace larko {
namespace {

using namespace std::chrono_literals;

TEST(ThreadGroup, StopWakesSleepersAndJoinsEveryThread) {
  std::atomic<int> woke_early = 0, finished = 0;
  SystemClock clock;
  {
    ThreadGroup group;
    for (int i = 0; i < 3; ++i)
      ASSERT_TRUE(group.start("test", [&](std::stop_token stop) {
        // Far longer than any test may take: only the stop can end it.
        if (!clock.sleep_for(1h, stop)) ++woke_early;
        ++finished;
      }));
    group.stop_and_join();
    EXPECT_EQ(finished, 3) << "joined: every thread has ended";
    EXPECT_EQ(woke_early, 3);
    EXPECT_FALSE(group.start("test", [](std::stop_token) {})) << "a stopping group starts nothing";
  }
}

TEST(ThreadGroup, DestructionStopsAndJoinsAndEndedThreadsGoAsNewOnesStart) {
  std::atomic<bool> ended = false;
  SystemClock clock;
  {
    ThreadGroup group;
    // Their work ends at once, so later starts can join the ones marked done; the group's end
    // joins the rest.
    for (int i = 0; i < 100; ++i) ASSERT_TRUE(group.start("test", [](std::stop_token) {}));
    ASSERT_TRUE(group.start("test", [&](std::stop_token stop) {
      while (clock.sleep_for(1h, stop)) {
      }
      ended = true;
    }));
  }
  // Read after the group's scope: the flag is sure to be set only because the destructor waits for
  // the thread.
  EXPECT_TRUE(ended);
}

TEST(ThreadGroup, NamesEachThreadCutToWhatTheSystemKeeps) {
  struct Case {
    std::string given, seen;
  };
  // The group must cut the name itself, since pthread_setname_np refuses one over 15 bytes instead
  // of shortening it.
  const Case cases[] = {
      {"probe", "probe"},
      {"fifteen-bytes-x", "fifteen-bytes-x"},
      // The system keeps 15 bytes; a longer name must not leave the thread
      // unnamed.
      {"a-name-longer-than-that", "a-name-longer-t"},
  };
  ThreadGroup group;
  for (const auto& c : cases) {
    std::promise<std::string> seen;
    ASSERT_TRUE(group.start(c.given, [&](std::stop_token) {
      char name[16] = {};
      pthread_getname_np(pthread_self(), name, sizeof name);
      seen.set_value(name);
    }));
    EXPECT_EQ(seen.get_future().get(), c.seen) << c.given;
  }
}

TEST(SystemClock, SleepsTheWholeTimeWithoutAStop) {
  SystemClock clock;
  std::stop_source stop;
  const auto start = clock.now();
  EXPECT_TRUE(clock.sleep_for(20ms, stop.get_token()));
  EXPECT_GE(clock.now() - start, 20ms);
  stop.request_stop();
  // The stop came before the sleep began, so it must return false without waiting.
  EXPECT_FALSE(clock.sleep_for(1h, stop.get_token()));
}

}  // namespace
}  // namespace larko
