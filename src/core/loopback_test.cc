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
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!stopping.load() && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(20ms);
}

TEST(LoopbackExchange, PeersTable) {
  const LoopbackLimits limits{500ms, 300ms, 1500ms, 64};
  struct Case {
    const char* name;
    LoopbackPeer::Script script;
    std::string expected;
  };
  const Case cases[] = {
      {"answers and closes",
       [](int fd, std::string_view, const std::atomic<bool>&) {
         LoopbackPeer::send_text(fd, "HTTP/1.0 200 OK\r\n\r\nhello");
       },
       "HTTP/1.0 200 OK\r\n\r\nhello"},
      {"says nothing: the read limit ends the reading",
       [](int, std::string_view, const std::atomic<bool>& stopping) { hold(stopping, 5s); }, ""},
      {"answers then stays silent: what arrived counts",
       [](int fd, std::string_view, const std::atomic<bool>& stopping) {
         LoopbackPeer::send_text(fd, "partial");
         hold(stopping, 5s);
       },
       "partial"},
      {"sends for ever: the byte cap ends the reading",
       [](int fd, std::string_view, const std::atomic<bool>& stopping) {
         while (!stopping.load() && LoopbackPeer::send_text(fd, std::string(1000, 'x'))) {
         }
       },
       std::string(64, 'x')},
      {"trickles a byte at a time: the overall deadline ends the reading",
       [](int fd, std::string_view, const std::atomic<bool>& stopping) {
         while (!stopping.load() && LoopbackPeer::send_text(fd, "y")) hold(stopping, 100ms);
       },
       ""},  // checked by length below
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LoopbackPeer peer(c.script);
    const auto started = std::chrono::steady_clock::now();
    auto answer = loopback_exchange(peer.port(), "GET / HTTP/1.0\r\n\r\n", limits);
    const auto took = std::chrono::steady_clock::now() - started;
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(peer.last_request(), "GET / HTTP/1.0\r\n\r\n");
    // Every reading ends within the overall deadline, with some slack.
    EXPECT_LT(took, limits.total + 1s);
    if (std::string_view(c.name).starts_with("trickles")) {
      EXPECT_GE(took, limits.total - 100ms);
      EXPECT_FALSE(answer->empty());
      EXPECT_EQ(answer->find_first_not_of('y'), std::string::npos);
    } else {
      EXPECT_EQ(*answer, c.expected);
    }
  }
}

TEST(LoopbackExchange, NobodyListeningGivesNothing) {
  std::uint16_t port;
  {
    LoopbackPeer peer([](int, std::string_view, const std::atomic<bool>&) {});
    port = peer.port();
  }
  EXPECT_FALSE(loopback_exchange(port, "GET / HTTP/1.0\r\n\r\n", LoopbackLimits{}).has_value());
}

}  // namespace
}  // namespace larko
