#include "window/page_heartbeat.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <vector>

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
  heartbeat.collect();
  EXPECT_TRUE(heard.empty()) << "nothing came back yet, and collecting did not wait for it";
  // Answers may come together; each counts, once.
  const std::uint8_t answers[] = {7, 8, 9};
  ASSERT_EQ(::write(pair.page.get(), answers, sizeof answers), 3);
  heartbeat.collect();
  heartbeat.collect();
  EXPECT_EQ(heard, (std::vector<std::uint8_t>{7, 8, 9}));
  EXPECT_TRUE(heartbeat.open());
}

TEST(PageHeartbeat, ASocketWhoseProcessWentIsDroppedAndANewOneTakesItsPlace) {
  std::vector<std::uint8_t> heard;
  PageHeartbeat heartbeat([&](std::uint8_t byte) { heard.push_back(byte); });
  {
    PagePair old;
    ASSERT_TRUE(heartbeat.adopt(std::move(old.shell)));
    const std::uint8_t last = 5;
    ASSERT_EQ(::write(old.page.get(), &last, 1), 1);
    old.page.reset();  // the page process ended after its last answer
    heartbeat.collect();
    EXPECT_FALSE(heartbeat.open());
    EXPECT_EQ(heard, (std::vector<std::uint8_t>{5}));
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
  heartbeat.collect();
  EXPECT_EQ(heard, (std::vector<std::uint8_t>{5, 2}));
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

TEST(PageHeartbeat, APageProcessThatFloodsTheSocketDoesNotHoldTheToolkitThread) {
  std::size_t heard = 0;
  PageHeartbeat heartbeat([&](std::uint8_t) { ++heard; });
  PagePair pair;
  ASSERT_TRUE(heartbeat.adopt(std::move(pair.shell)));
  const std::vector<std::uint8_t> flood(64 << 10, 1);
  const ssize_t sent = ::send(pair.page.get(), flood.data(), flood.size(), MSG_DONTWAIT);
  ASSERT_GE(sent, 4096) << "as much as the socket takes";
  heartbeat.collect();
  EXPECT_GT(heard, 0u);
  EXPECT_LT(heard, static_cast<std::size_t>(sent)) << "one call reads a bounded amount";
  EXPECT_TRUE(heartbeat.open());
}

}  // namespace
}  // namespace larko
