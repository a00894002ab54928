#include "window/page_heartbeat.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <chrono>
#include <vector>

#include "core/glib_ptr.h"

namespace larko {
namespace {

// The page process's end, played by the test on the default main context.
struct PagePair {
  PagePair() {
    int ends[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
    shell = UniqueFd(ends[0]);
    page = UniqueFd(ends[1]);
  }
  UniqueFd shell, page;
};

// Runs the default main context until `done` holds or 5 s have passed.
template <class F>
bool iterate_until(F done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    g_main_context_iteration(nullptr, FALSE);
  }
  return true;
}

TEST(PageHeartbeat, AsksByAByteAndHearsEachByteThatComesBack) {
  std::vector<std::uint8_t> heard;
  PageHeartbeat heartbeat([&](std::uint8_t byte) { heard.push_back(byte); });
  EXPECT_FALSE(heartbeat.ask(1)) << "no socket yet: the caller asks by script";

  PagePair pair;
  ASSERT_TRUE(heartbeat.adopt(std::move(pair.shell)));
  ASSERT_TRUE(heartbeat.ask(7));
  std::uint8_t question = 0;
  ASSERT_EQ(::read(pair.page.get(), &question, 1), 1);
  EXPECT_EQ(question, 7);
  // Answers may come together; each counts.
  const std::uint8_t answers[] = {7, 8, 9};
  ASSERT_EQ(::write(pair.page.get(), answers, sizeof answers), 3);
  ASSERT_TRUE(iterate_until([&] { return heard.size() == 3; }));
  EXPECT_EQ(heard, (std::vector<std::uint8_t>{7, 8, 9}));
}

TEST(PageHeartbeat, ASocketWhoseProcessWentIsDroppedAndANewOneTakesItsPlace) {
  std::vector<std::uint8_t> heard;
  PageHeartbeat heartbeat([&](std::uint8_t byte) { heard.push_back(byte); });
  {
    PagePair old;
    ASSERT_TRUE(heartbeat.adopt(std::move(old.shell)));
    old.page.reset();  // the page process ended
    ASSERT_TRUE(iterate_until([&] { return !heartbeat.open(); }));
  }
  EXPECT_FALSE(heartbeat.ask(1));

  PagePair first, second;
  ASSERT_TRUE(heartbeat.adopt(std::move(first.shell)));
  // A new page process sent its own: the old one is let go of.
  ASSERT_TRUE(heartbeat.adopt(std::move(second.shell)));
  char none;
  EXPECT_EQ(::read(first.page.get(), &none, 1), 0) << "the shell closed its end of the old socket";
  const std::uint8_t answer = 2;
  ASSERT_EQ(::write(second.page.get(), &answer, 1), 1);
  ASSERT_TRUE(iterate_until([&] { return !heard.empty(); }));
  EXPECT_EQ(heard, (std::vector<std::uint8_t>{2}));
}

TEST(PageHeartbeat, AQuestionToAStoppedPageStaysOpenWhenItsSocketIsFull) {
  PageHeartbeat heartbeat([](std::uint8_t) {});
  PagePair pair;
  ASSERT_TRUE(heartbeat.adopt(std::move(pair.shell)));
  // A page process that never reads: the socket fills, and asking must
  // neither block nor drop the socket.
  int asked = 0;
  while (asked < (1 << 22) && heartbeat.ask(0)) ++asked;
  EXPECT_TRUE(heartbeat.open());
  EXPECT_TRUE(heartbeat.ask(0));
}

}  // namespace
}  // namespace larko
