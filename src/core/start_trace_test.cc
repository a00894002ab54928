/*
 * Checks the start-up timeline from its parts up: the line's text, the process start taken from a
 * stat text, then the trace that joins them. The trace runs on a hand-set clock and collects its
 * lines in a vector, so the expected times are exact. Turning the trace on from the environment is
 * left out, only the settings that keep it off are tried.
 */
#include "core/start_trace.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace larko {
namespace {

using namespace std::chrono_literals;

TEST(StartTraceLine, WholeMillisecondsSinceTheStart) {
  struct Case {
    std::chrono::nanoseconds since;
    std::string line;
  };
  const Case cases[] = {
      {0ns, "[start] 0 ms: window mapped"},
      {123'999'999ns, "[start] 123 ms: window mapped"},
      {2s, "[start] 2000 ms: window mapped"},
      // A clock read just before the origin's tick still reads as the start.
      {-3ms, "[start] 0 ms: window mapped"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(start_trace_line(c.since, "window mapped"), c.line);
  }
}

TEST(ProcessStart, TwentySecondFieldInTicks) {
  // Fields 3 to 21, then the start, then the rest.
  const std::string before = " S 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 ";
  struct Case {
    std::string stat;
    long ticks;
    std::optional<std::chrono::nanoseconds> start;
  };
  // Whole seconds and the remainder are converted apart: 12345 ticks at 100 a second give 123 s
  // and 45 ticks, which is 450 ms. "-5" fails because ticks are read as unsigned, "12x45" because
  // digits must fill the field.
  const Case cases[] = {
      {"4242 (larko)" + before + "12345 20 21", 100, 123450ms},
      {"4242 (larko)" + before + "12345", 100, 123450ms},
      {"4242 (larko)" + before + "7 20", 1000, 7ms},
      {"4242 (larko)" + before + "250 20", 300, 833'333'333ns},
      // A name may hold spaces and parentheses; the last ')' ends it.
      {"4242 (a) b (c)) d)" + before + "500 20", 100, 5s},
      {"4242 (larko)" + before, 100, std::nullopt},  // no start
      {"4242 (larko)" + before + "12x45 20", 100, std::nullopt},
      {"4242 (larko)" + before + "-5 20", 100, std::nullopt},
      {"4242 larko S 1 2", 100, std::nullopt},  // no name
      {"", 100, std::nullopt},
      {"4242 (larko)" + before + "12345 20", 0, std::nullopt},  // no tick length
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stat);
    EXPECT_EQ(process_start_from_stat(c.stat, c.ticks), c.start);
  }
}

// Member order matters: the trace writes its "process start" line while it is constructed, so
// `lines` must already exist. The origin lies 5 ms before the clock's first reading.
struct TraceFixture {
  std::chrono::nanoseconds now = 10s;
  std::vector<std::string> lines;
  StartTrace trace{10s - 5ms, [this] { return now; },
                   [this](std::string_view line) { lines.emplace_back(line); }};
};

TEST(StartTrace, EachMomentOnceWithItsTimeSinceTheStart) {
  TraceFixture f;
  EXPECT_TRUE(f.trace.on());
  // The clock now stands 45 ms past the origin, and 105 ms after the next step.
  f.now += 40ms;
  f.trace.mark("agent spawned");
  f.now += 60ms;
  f.trace.mark("agent spawned");  // a restarted agent is no start-up moment
  f.trace.mark("first proof");
  f.trace.mark("process start");
  EXPECT_EQ(f.lines, (std::vector<std::string>{
                         "[start] 0 ms: process start",
                         "[start] 45 ms: agent spawned",
                         "[start] 105 ms: first proof",
                     }));
}

TEST(StartTrace, OffUnlessTheSettingIsOne) {
  for (const std::optional<std::string>& setting :
       {std::optional<std::string>(), std::optional<std::string>("0"),
        std::optional<std::string>("true"), std::optional<std::string>("")}) {
    StartTrace trace = StartTrace::from_environment(setting);
    EXPECT_FALSE(trace.on());
    // An off trace holds empty functions, and calling one would throw; mark() has to test the flag
    // before it reads the clock.
    trace.mark("window mapped");  // writes nothing, and needs no clock
  }
}

TEST(StartTrace, MarksFromSeveralThreadsAreEachWrittenOnce) {
  TraceFixture f;
  std::vector<std::jthread> threads;
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&f] {
      for (int n = 0; n < 100; ++n) f.trace.mark(n % 2 ? "first proof" : "agent spawned");
    });
  // Clearing joins the threads, so nothing writes to `lines` while it is counted. The three are
  // the constructor's line and the two names.
  threads.clear();
  EXPECT_EQ(f.lines.size(), 3u);
}

}  // namespace
}  // namespace larko
