#include "support/system_probe.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <stop_token>
#include <thread>

namespace larko::support {
namespace {

TEST(RealSystemProbe, AProgramsOutputAndStatusAreItsOwn) {
  RealSystemProbe probe;
  auto output = probe.run("sh", {"-c", "echo out; echo err >&2; exit 3"}, std::chrono::seconds(30));
  ASSERT_TRUE(output.has_value()) << output.error();
  EXPECT_TRUE(output->finished);
  EXPECT_EQ(output->exit_status, 3);
  EXPECT_EQ(output->text, "out\nerr\n");
}

TEST(RealSystemProbe, AProgramThatHangsIsEndedAtItsTimeLimit) {
  RealSystemProbe probe;
  const auto start = std::chrono::steady_clock::now();
  auto output =
      probe.run("sh", {"-c", "echo started; exec sleep 600"}, std::chrono::milliseconds(300));
  ASSERT_TRUE(output.has_value()) << output.error();
  EXPECT_FALSE(output->finished);
  EXPECT_EQ(output->text, "started\n");
  // Well before the program would have ended by itself.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60));
}

TEST(RealSystemProbe, OutputIsCappedAndTheShellKeyIsNotHandedOn) {
  ::setenv("LARKO_SHELL_KEY", "0123456789abcdef0123456789abcdef", 1);
  RealSystemProbe probe;
  auto key = probe.run("sh", {"-c", "echo \"${LARKO_SHELL_KEY:-none}\""}, std::chrono::seconds(30));
  auto flood =
      probe.run("sh", {"-c", "head -c 1000000 /dev/zero | tr '\\0' y"}, std::chrono::seconds(30));
  ::unsetenv("LARKO_SHELL_KEY");
  ASSERT_TRUE(key && flood);
  EXPECT_EQ(key->text, "none\n");
  EXPECT_TRUE(flood->finished);
  EXPECT_EQ(flood->text, std::string(kMaxProgramOutput, 'y'));
}

TEST(RealSystemProbe, AMissingProgramSaysWhy) {
  RealSystemProbe probe;
  auto output = probe.run("/nonexistent/node", {"--version"}, std::chrono::seconds(5));
  ASSERT_FALSE(output.has_value());
  EXPECT_EQ(output.error(), "No such file or directory");
}

TEST(RealSystemProbe, AStopEndsTheProgramAtOnceAndStartsNoOther) {
  std::stop_source stop;
  RealSystemProbe probe(stop.get_token());
  std::jthread stopper([&stop] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    stop.request_stop();
  });
  const auto start = std::chrono::steady_clock::now();
  auto output = probe.run("sh", {"-c", "exec sleep 600"}, std::chrono::seconds(300));
  ASSERT_TRUE(output.has_value()) << output.error();
  EXPECT_FALSE(output->finished);
  // Far below the time limit: the stop ended it.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60));
  EXPECT_FALSE(probe.run("sh", {"-c", "true"}, std::chrono::seconds(30)).has_value());
}

}  // namespace
}  // namespace larko::support
