/*
 * Tests the guard from the socket to the decision. The reading tests start a LoopbackPeer that
 * answers with prepared bytes and let exchange_status or probe_guard talk to its port, so the
 * request, the limits and the generation checks run together with the parsing. The store, window
 * and decision tests need no peer and call their functions with literal values. Most are tables,
 * where a trace or a streamed text names the row that failed.
 */
#include "updater/guard.h"

#include <gtest/gtest.h>

#include <atomic>
#include <limits>
#include <thread>

#include "testing/loopback_peer.h"

namespace larko::updater {
namespace {

using namespace std::chrono_literals;
using larko::testing::LoopbackPeer;

// Generous, so that a busy machine cannot make a peer's immediate answer
// late; only a peer that keeps its end open waits out the read limit.
const LoopbackLimits kLimits{5s, 2s, 10s, 4096};

// The head gives no Content-Length, so the end of the body is marked by nothing but the peer
// closing its end.
std::string ok(std::string_view body) {
  return "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n\r\n" + std::string(body);
}

TEST(GuardReadingRules, AnswersTable) {
  // The check on the peer's side compares with kStatusRequest itself and would follow an edit of
  // the literal; the length would show it here.
  EXPECT_EQ(kStatusRequest.size(), 41u);
  struct Case {
    const char* name;
    std::string answer;
    GuardReading expected;
  };
  // In member order: 2 open orders, no card payment, 5000 ms idle, minute 130 of the day, which is
  // 02:10.
  const GuardValues base{2, false, 5000, 130};
  const Case cases[] = {
      {"complete",
       ok(R"({"update_guard":{"open_orders":2,"card_busy":false,"idle_ms":5000,"local_minutes":130}})"),
       base},
      {"an HTTP 500 with a good body",
       "HTTP/1.1 500 Internal Server Error\r\n\r\n"
       R"({"update_guard":{"open_orders":2,"card_busy":false,"idle_ms":5000,"local_minutes":130}})",
       base},
      {"no status line at all",
       "\r\n\r\n"
       R"({"update_guard":{"open_orders":0,"card_busy":true,"local_minutes":0}})",
       GuardValues{0, true, 0, 0}},
      {"idle_ms absent",
       ok(R"({"update_guard":{"open_orders":1,"card_busy":false,"local_minutes":1439}})"),
       GuardValues{1, false, 0, 1439}},
      {"idle_ms a string",
       ok(R"({"update_guard":{"open_orders":1,"card_busy":false,"idle_ms":"9","local_minutes":5}})"),
       GuardValues{1, false, 0, 5}},
      {"idle_ms negative",
       ok(R"({"update_guard":{"open_orders":1,"card_busy":false,"idle_ms":-9,"local_minutes":5}})"),
       GuardValues{1, false, 0, 5}},
      {"other members ignored",
       ok(R"({"x":1,"update_guard":{"open_orders":0,"card_busy":false,"local_minutes":5,"y":[]}})"),
       GuardValues{0, false, 0, 5}},
      {"missing local_minutes", ok(R"({"update_guard":{"open_orders":2,"card_busy":false}})"),
       std::nullopt},
      {"local_minutes 1440",
       ok(R"({"update_guard":{"open_orders":2,"card_busy":false,"local_minutes":1440}})"),
       std::nullopt},
      {"card_busy as a string",
       ok(R"({"update_guard":{"open_orders":2,"card_busy":"true","local_minutes":1}})"),
       std::nullopt},
      {"open_orders negative",
       ok(R"({"update_guard":{"open_orders":-1,"card_busy":false,"local_minutes":1}})"),
       std::nullopt},
      {"open_orders fractional",
       ok(R"({"update_guard":{"open_orders":1.5,"card_busy":false,"local_minutes":1}})"),
       std::nullopt},
      {"update_guard missing", ok(R"({"open_orders":0,"card_busy":false,"local_minutes":1})"),
       std::nullopt},
      {"update_guard not an object", ok(R"({"update_guard":[]})"), std::nullopt},
      {"body not JSON", ok("<html>busy</html>"), std::nullopt},
      {"no blank line",
       "HTTP/1.1 200 OK\r\n"
       R"({"update_guard":{}})",
       std::nullopt},
      {"blank line without carriage returns",
       "HTTP/1.1 200 OK\n\n"
       R"({"update_guard":{"open_orders":0,"card_busy":false,"local_minutes":1}})",
       std::nullopt},
      {"nothing at all", "", std::nullopt},
      {"longer than the byte cap",
       ok(R"({"update_guard":{"open_orders":0,"card_busy":false,"local_minutes":1},"pad":")" +
          std::string(5000, 'p') + "\"}"),
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new peer for each row, so that last_request below speaks of this row's exchange alone.
    LoopbackPeer peer([&c](int fd, std::string_view, const std::atomic<bool>&) {
      LoopbackPeer::send_text(fd, c.answer);
    });
    // The generation stays at 3 before and after, which leaves the outcome to the bytes of the
    // answer.
    std::optional<Json> answer = exchange_status(
        peer.port(), [] { return std::uint64_t{3}; }, kLimits);
    // Holds for the rows that expect nothing as well, since the request goes out before the answer
    // can be judged.
    EXPECT_EQ(peer.last_request(), kStatusRequest);
    // An expected nothing does not tell which stage turned the answer down: a missing blank line
    // fails in exchange_status, a local_minutes of 1440 in read_guard.
    EXPECT_EQ(answer ? read_guard(*answer) : std::nullopt, c.expected);
  }
}

// The handler holds its end open until the peer is stopped, so the exchange runs into the 2 s read
// limit of kLimits. What arrived before that must still count as the answer, which makes this test
// take about that long.
TEST(GuardReadingRules, AnswerWithoutCloseIsReadUntilTheReadLimit) {
  LoopbackPeer peer([](int fd, std::string_view, const std::atomic<bool>& stopping) {
    LoopbackPeer::send_text(
        fd, ok(R"({"update_guard":{"open_orders":0,"card_busy":false,"local_minutes":7}})"));
    while (!stopping.load()) std::this_thread::sleep_for(20ms);
  });
  auto answer = exchange_status(
      peer.port(), [] { return std::uint64_t{1}; }, kLimits);
  // Fatal on failure, because the next line dereferences the answer.
  ASSERT_TRUE(answer);
  EXPECT_EQ(read_guard(*answer), (GuardValues{0, false, 0, 7}));
}

TEST(GuardReadingRules, OnlyAProvenAgentIsAsked) {
  // A valid answer for every row, so a row without a usable one can owe that to the generations
  // alone.
  const std::string good =
      ok(R"({"update_guard":{"open_orders":0,"card_busy":false,"local_minutes":7}})");
  struct Case {
    const char* name;
    std::vector<std::uint64_t> generations;  // what accepted_generation answers, call by call
    bool asked;
    bool usable;
  };
  const Case cases[] = {
      {"proven throughout", {5, 5}, true, true},
      {"not proven", {0}, false, false},
      {"the agent ended during the exchange", {5, 0}, true, false},
      {"another child was proven during the exchange", {5, 7}, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LoopbackPeer peer([&good](int fd, std::string_view, const std::atomic<bool>&) {
      LoopbackPeer::send_text(fd, good);
    });
    std::size_t call = 0;
    // Gives the next number of the row at each call and repeats the last one when they run out.
    // exchange_status calls once before and once after the exchange, so {5, 7} is a change midway,
    // while {0} ends at the first call.
    auto accepted = [&] { return c.generations.at(std::min(call++, c.generations.size() - 1)); };
    auto answer = exchange_status(peer.port(), accepted, kLimits);
    EXPECT_EQ(answer.has_value(), c.usable);
    // The connection count tells the two kinds of refusal apart: generation 0 must not connect at
    // all, whereas {5, 0} connects and then discards a good answer.
    EXPECT_EQ(peer.connections(), c.asked ? 1 : 0);
  }
  // probe_guard itself: unproven is unavailable, hence "till service not answering".
  EXPECT_EQ(update_guard(probe_guard(1, [] { return std::uint64_t{0}; }), UpdateSettings{}),
            kNotAnswering);
}

TEST(GuardReadingRules, NobodyOnThePortIsUnavailable) {
  std::uint16_t port;
  {
    // Takes a port number from a peer that ends with this block, which leaves a port without a
    // listener.
    LoopbackPeer peer([](int, std::string_view, const std::atomic<bool>&) {});
    port = peer.port();
  }
  // Generation 1 gets the probe past the first check, so the empty reading comes from the failed
  // connection.
  EXPECT_EQ(probe_guard(port, [] { return std::uint64_t{1}; }), std::nullopt);
}

TEST(StatusStore, TopLevelThenStatus) {
  struct Case {
    const char* answer;
    std::optional<std::string> store;
  };
  // The third row shows that an unusable top-level store does not end the search. The last two
  // show that a number in place of a string, or an array in place of an object, gives nothing
  // instead of an exception.
  const Case cases[] = {
      {R"({"store":"s1","status":{"store":"s2"}})", "s1"},
      {R"({"status":{"store":"s2"}})", "s2"},
      {R"({"store":"pending","status":{"store":"s2"}})", "s2"},
      {R"({"store":"","status":{"store":"pending"}})", std::nullopt},
      {R"({"store":3})", std::nullopt},
      {R"([])", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(status_store(Json::parse(c.answer)), c.store) << c.answer;
}

TEST(QuietWindow, Edges) {
  struct Case {
    std::uint32_t start, end, minutes;
    bool inside;
  };
  // Both edges are probed from both sides: 119 is out and 120 in, 299 is in and 300 out. The
  // window from 1320 to 240 adds 1439 and 0, the two sides of midnight.
  const Case cases[] = {
      {120, 300, 120, true},   {120, 300, 299, true},   {120, 300, 300, false},
      {120, 300, 119, false},  {1320, 240, 1320, true}, {1320, 240, 0, true},
      {1320, 240, 239, true},  {1320, 240, 240, false}, {1320, 240, 1319, false},
      {1320, 240, 1439, true},
  };
  for (const Case& c : cases)
    EXPECT_EQ(in_quiet_window(c.start, c.end, c.minutes), c.inside)
        << c.start << "-" << c.end << " at " << c.minutes;
}

TEST(GuardDecision, RulesTable) {
  // The window is fixed at 120 to 300, so in the rows below minute 130 lies inside it and minute
  // 600 outside.
  auto settings = [](bool when_idle, std::uint64_t idle_minutes) {
    UpdateSettings s;
    s.quiet_start = 120;
    s.quiet_end = 300;
    s.install_when_idle = when_idle;
    s.idle_minutes = idle_minutes;
    return s;
  };
  // Left empty on purpose: no message is how both decisions say that the update may go ahead.
  const std::optional<std::string> kInstall;
  struct Case {
    const char* name;
    GuardReading reading;
    UpdateSettings settings;
    std::optional<std::string> timer;
    std::optional<std::string> on_request;
  };
  const std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  // An idle time of 15 minutes is 900000 ms, so 899999 is one short. In the last two rows kMax /
  // 1000 minutes times 60000 is about 60 times kMax and is capped at kMax, which kMax - 1 misses
  // by one and kMax meets.
  const Case cases[] = {
      {"unavailable", std::nullopt, settings(true, 0), kNotAnswering, kNotAnswering},
      {"card payment inside the window", GuardValues{0, true, 0, 130}, settings(true, 0), kCardBusy,
       kCardBusy},
      {"open orders inside the window", GuardValues{3, false, 0, 130}, settings(false, 15),
       kInstall, kInstall},
      {"outside, idle not allowed", GuardValues{0, false, kMax, 600}, settings(false, 0),
       kWaitingForQuietWindow, kInstall},
      {"outside, idle a millisecond short", GuardValues{0, false, 899999, 600}, settings(true, 15),
       kWaitingForQuietWindow, kInstall},
      {"outside, idle long enough", GuardValues{0, false, 900000, 600}, settings(true, 15),
       kInstall, kInstall},
      {"outside, idle but an order open", GuardValues{1, false, 900000, 600}, settings(true, 15),
       kWaitingForQuietWindow, kInstall},
      {"outside, idle_minutes 0 and no idle_ms", GuardValues{0, false, 0, 600}, settings(true, 0),
       kInstall, kInstall},
      {"idle_minutes so large the product saturates", GuardValues{0, false, kMax - 1, 600},
       settings(true, kMax / 1000), kWaitingForQuietWindow, kInstall},
      {"saturated product met by the largest idle_ms", GuardValues{0, false, kMax, 600},
       settings(true, kMax / 1000), kInstall, kInstall},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(update_guard(c.reading, c.settings), c.timer);
    // The same reading without the settings: a till request ignores the window and the idle time,
    // so rows that make the timer wait for the window expect kInstall here.
    EXPECT_EQ(update_guard_on_request(c.reading), c.on_request);
  }
}

}  // namespace
}  // namespace larko::updater
