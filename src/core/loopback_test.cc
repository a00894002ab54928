/*
 * Checks loopback_exchange against scripted peers on real loopback ports, and read_http_answer
 * with HttpAnswer::header on literal text. Each peer script shows one way a reading can end:
 * close, silence, byte cap or overall deadline. Scripts that could outlast the exchange watch a
 * stopping flag, so they can end early once it is set. Time checks leave slack for busy machines.
 */
#include "core/loopback.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <thread>

#include "testing/loopback_peer.h"

namespace larko {
namespace {

using namespace std::chrono_literals;
using testing::LoopbackPeer;

// Waits until `stopping` or `limit` has passed, without busy looping.
void hold(const std::atomic<bool>& stopping, std::chrono::milliseconds limit) {
  // The flag is looked at about every 20 ms, which bounds how late a stop is noticed.
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!stopping.load() && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(20ms);
}

// What the peer received, once its thread has read it: on a busy machine the
// exchange may end on its own limits before the peer thread first runs.
std::string request_seen(const LoopbackPeer& peer) {
  // After 10 s without a request this gives an empty string, and the caller's comparison then
  // fails instead of hanging.
  const auto end = std::chrono::steady_clock::now() + 10s;
  std::string request = peer.last_request();
  while (request.empty() && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(10ms);
    request = peer.last_request();
  }
  return request;
}

TEST(LoopbackExchange, PeersTable) {
  // A peer that answers at once is given plenty of time, so that a busy
  // machine cannot make its answer late; the limits under test are short.
  const LoopbackLimits patient{5s, 5s, 10s, 64};
  struct Case {
    const char* name;
    LoopbackLimits limits;
    LoopbackPeer::Script script;
    std::string expected;
  };
  const Case cases[] = {
      {"answers and closes", patient,
       [](int fd, std::string_view, const std::atomic<bool>&) {
         // These 24 bytes stay below the cap of 64, so the answer must come back whole.
         LoopbackPeer::send_text(fd, "HTTP/1.0 200 OK\r\n\r\nhello");
       },
       "HTTP/1.0 200 OK\r\n\r\nhello"},
      {"says nothing: the read limit ends the reading", {500ms, 300ms, 1500ms, 64},
       [](int, std::string_view, const std::atomic<bool>& stopping) { hold(stopping, 5s); }, ""},
      {"answers then stays silent: what arrived counts", {5s, 2s, 10s, 64},
       [](int fd, std::string_view, const std::atomic<bool>& stopping) {
         // The peer then holds for up to 15 s, far beyond the 2 s read limit, so it is the limit
         // and not a close that ends the reading.
         LoopbackPeer::send_text(fd, "partial");
         hold(stopping, 15s);
       },
       "partial"},
      {"sends for ever: the byte cap ends the reading", patient,
       [](int fd, std::string_view, const std::atomic<bool>& stopping) {
         // Each send offers 1000 bytes, but the exchange asks for no more than the 64 it may keep.
         while (!stopping.load() && LoopbackPeer::send_text(fd, std::string(1000, 'x'))) {
         }
       },
       std::string(64, 'x')},
      // A byte every 100 ms, well within the read limit even on a busy machine.
      {"trickles a byte at a time: the overall deadline ends the reading", {5s, 1s, 2s, 64},
       [](int fd, std::string_view, const std::atomic<bool>& stopping) {
         while (!stopping.load() && LoopbackPeer::send_text(fd, "y")) hold(stopping, 100ms);
       },
       ""},  // checked by length below
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LoopbackPeer peer(c.script);
    // Taken before connecting, so the measured time covers the whole exchange.
    const auto started = std::chrono::steady_clock::now();
    auto answer = loopback_exchange(peer.port(), "GET / HTTP/1.0\r\n\r\n", c.limits);
    const auto took = std::chrono::steady_clock::now() - started;
    // The checks below dereference the answer, so a missing one has to end the test here.
    ASSERT_TRUE(answer.has_value());
    // This may wait for the peer thread, which is why the time was taken before it.
    EXPECT_EQ(request_seen(peer), "GET / HTTP/1.0\r\n\r\n");
    // Every reading ends within the overall deadline, with some slack.
    EXPECT_LT(took, c.limits.total + 2s);
    // How many bytes arrive depends on timing. At one per 100 ms, 2 s bring about 20, well below
    // the cap of 64, so only the deadline can end this reading.
    if (std::string_view(c.name).starts_with("trickles")) {
      // The lower bound, 1900 ms here, shows that the reading did not stop early on some other
      // limit.
      EXPECT_GE(took, c.limits.total - 100ms);
      EXPECT_FALSE(answer->empty());
      EXPECT_EQ(answer->find_first_not_of('y'), std::string::npos);
    } else {
      EXPECT_EQ(*answer, c.expected);
    }
  }
}

TEST(LoopbackExchange, NobodyListeningGivesNothing) {
  // Borrows a port from a peer that is gone before the exchange starts, so that nobody should be
  // listening on it.
  std::uint16_t port;
  {
    LoopbackPeer peer([](int, std::string_view, const std::atomic<bool>&) {});
    port = peer.port();
  }
  EXPECT_FALSE(loopback_exchange(port, "GET / HTTP/1.0\r\n\r\n", LoopbackLimits{}).has_value());
}

TEST(HttpAnswer, SplitsStatusHeadAndBody) {
  struct Case {
    const char* name;
    std::string_view bytes;
    std::optional<int> status;
    std::string_view head;
    std::optional<std::string_view> body;
  };
  // An empty body and no body differ: "" means the blank line was there with nothing after it,
  // nullopt that there was no blank line. "HTTP/1.0 503" is exactly 12 characters, the shortest
  // line that gives a status.
  const Case cases[] = {
      {"a whole answer", "HTTP/1.1 200 OK\r\nA: b\r\n\r\n{}", 200, "HTTP/1.1 200 OK\r\nA: b", "{}"},
      {"HTTP/1.0, no reason", "HTTP/1.0 503\r\n\r\n", 503, "HTTP/1.0 503", ""},
      {"the first blank line ends the head", "HTTP/1.1 200 OK\r\n\r\nx\r\n\r\ny", 200,
       "HTTP/1.1 200 OK", "x\r\n\r\ny"},
      {"no blank line: all head, no body", "HTTP/1.1 200 OK\r\nA: b", 200, "HTTP/1.1 200 OK\r\nA: b",
       std::nullopt},
      {"four digits are no status", "HTTP/1.1 2000 OK\r\n\r\n", std::nullopt, "HTTP/1.1 2000 OK", ""},
      {"letters are no status", "HTTP/1.1 2x0\r\n\r\n", std::nullopt, "HTTP/1.1 2x0", ""},
      {"another protocol", "ICY 200 OK\r\n\r\n", std::nullopt, "ICY 200 OK", ""},
      {"a body without a head", "\r\n\r\n{}", std::nullopt, "", "{}"},
      {"nothing", "", std::nullopt, "", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The parts are views into string literals, which last for the whole program.
    const HttpAnswer answer = read_http_answer(c.bytes);
    EXPECT_EQ(answer.status, c.status);
    EXPECT_EQ(answer.head, c.head);
    EXPECT_EQ(answer.body, c.body);
  }
}

TEST(HttpAnswer, TheFirstHeaderOfANameInAnyCaseIsTrimmed) {
  const HttpAnswer answer = read_http_answer(
      "HTTP/1.1 200 OK\r\nX-Other: 1\r\nx-PROOF:  abc \r\nX-Proof: def\r\n\r\nX-Body: no");
  // Two headers match when case is ignored; the earlier one wins, without its spaces and carriage
  // return.
  EXPECT_EQ(answer.header("X-Proof"), "abc");
  EXPECT_EQ(answer.header("x-other"), "1");
  // This line comes after the blank line, so it belongs to the body and is not searched.
  EXPECT_EQ(answer.header("X-Body"), std::nullopt);
  // A name must match whole; being the beginning of X-Proof is not enough.
  EXPECT_EQ(answer.header("X-Prof"), std::nullopt);
}

}  // namespace
}  // namespace larko
