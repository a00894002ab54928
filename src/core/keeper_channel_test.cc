#include "core/keeper_channel.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>

#include "testing/temp_dir.h"

namespace larko {
namespace {

// A pipe made as the keeper makes it: close-on-exec, the read end not blocking.
struct Pipe {
  UniqueFd read, write;
  Pipe() {
    int ends[2];
    EXPECT_EQ(::pipe2(ends, O_CLOEXEC), 0);
    read.reset(ends[0]);
    write.reset(ends[1]);
    ::fcntl(ends[0], F_SETFL, O_NONBLOCK);
  }
};

bool close_on_exec(int fd) { return (::fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0; }

TEST(KeeperChannel, OnlyTheWriteEndOfAPipeThisProcessHoldsIsTaken) {
  Pipe pipe;
  testing::TempDir dir;
  testing::write_text(dir / "file", "");
  UniqueFd file(::open((dir / "file").c_str(), O_WRONLY | O_CLOEXEC));
  int closed_fd;
  {
    Pipe gone;
    closed_fd = gone.write.get();
  }
  struct Case {
    std::optional<std::string> named;
    bool taken;
  };
  const Case cases[] = {
      {std::nullopt, false},
      {"", false},
      {"x" + std::to_string(pipe.write.get()), false},
      {std::to_string(pipe.write.get()) + " ", false},
      {"2", false},  // standard error is no channel, whatever it is
      {std::to_string(closed_fd), false},
      {std::to_string(file.get()), false},
      {std::to_string(pipe.read.get()), false},
      {std::to_string(pipe.write.get()), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.named.value_or("(not set)"));
    if (c.named)
      ::setenv(kKeeperChannelVariable, c.named->c_str(), 1);
    else
      ::unsetenv(kKeeperChannelVariable);
    EXPECT_EQ(named_keeper_channel().has_value(), c.taken);
    if (c.taken) continue;  // taken below
    EXPECT_FALSE(KeeperChannel::take().present());
    // Nothing started later sees a name that is no channel either.
    EXPECT_EQ(::getenv(kKeeperChannelVariable), nullptr);
  }

  // Handed on across an exec: inherited and named again.
  hand_on_keeper_channel(pipe.write.get());
  EXPECT_FALSE(close_on_exec(pipe.write.get()));
  EXPECT_EQ(named_keeper_channel(), pipe.write.get());
  // Taken at the start: close-on-exec again at once, the name gone.
  const int fd = pipe.write.release();  // the channel's from now on
  KeeperChannel channel = KeeperChannel::take();
  EXPECT_TRUE(channel.present());
  EXPECT_EQ(::getenv(kKeeperChannelVariable), nullptr);
  EXPECT_TRUE(close_on_exec(fd));
}

TEST(KeeperChannel, OneRequestReachesTheKeeperWhole) {
  Pipe pipe;
  KeeperChannel channel(std::move(pipe.write));
  EXPECT_EQ(read_relaunch_request(pipe.read.get()).value(), std::nullopt);  // nothing asked yet
  const RelaunchRequest update{
      "/opt/Larko.AppImage",
      RelaunchWatch{"/var/updates/confirmed", "/opt/Larko.AppImage.previous"}};
  ASSERT_TRUE(channel.ask(update));
  // A second relaunch while the shell ends (a restart during an update's)
  // adds nothing: the keeper starts one shell.
  ASSERT_TRUE(channel.ask({"/usr/bin/other", std::nullopt}));
  EXPECT_EQ(read_relaunch_request(pipe.read.get()).value(), update);
  EXPECT_EQ(read_relaunch_request(pipe.read.get()).value(), std::nullopt);

  // What cannot be written is not sent, and a later request still can be.
  Pipe second;
  KeeperChannel refused(std::move(second.write));
  EXPECT_EQ(refused.ask({"relative/larko", std::nullopt}).error(),
            "program is not an absolute path");
  ASSERT_TRUE(refused.ask({"/opt/larko", std::nullopt}));
  EXPECT_EQ(read_relaunch_request(second.read.get()).value(), (RelaunchRequest{"/opt/larko", {}}));

  EXPECT_EQ(KeeperChannel().ask(update).error(), "the till app runs without a keeper");
}

TEST(KeeperChannel, TheKeeperReadsNoMoreThanTheBound) {
  struct Case {
    std::string left;
    const char* error;
  };
  const Case cases[] = {
      {std::string(kMaxRelaunchRequest + 1, 'x'), "the request is longer than 4096 bytes"},
      // More than one pipe buffer is never read whole.
      {std::string(200000, 'x'), "the request is longer than 4096 bytes"},
      {"larko relaunch 1\nprogram=/opt/larko\n" + std::string("larko relaunch 1\n"),
       "the request has an unknown line \"larko relaunch 1\""},
      {"restart please", "the request is cut short"},
  };
  for (const Case& c : cases) {
    Pipe pipe;
    ::fcntl(pipe.write.get(), F_SETFL, O_NONBLOCK);
    // Whatever fits; the writer ends then, as a shell does.
    (void)::write(pipe.write.get(), c.left.data(), c.left.size());
    pipe.write.reset();
    const auto read = read_relaunch_request(pipe.read.get());
    ASSERT_FALSE(read) << c.error;
    EXPECT_EQ(read.error(), c.error);
  }
}

}  // namespace
}  // namespace larko
