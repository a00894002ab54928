#include "core/process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <thread>

#include "core/files.h"

namespace larko {
namespace {

SpawnOptions shell(std::string script) {
  SpawnOptions options;
  options.program = "/bin/sh";
  options.args = {"-c", std::move(script)};
  options.out = Stdio::pipe();
  return options;
}

TEST(Spawn, ChildSeesOnlyItsStandardStreams) {
  // A descriptor the shell opened (close-on-exec) must not reach the child.
  UniqueFd extra(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  SpawnOptions options = shell("ls /proc/self/fd");
  options.in = Stdio::null();
  auto child = spawn(options);
  ASSERT_TRUE(child) << child.error();
  std::string listing = read_all(child->stdout_pipe().get());
  child->wait();
  // 0, 1, 2 and the descriptor ls opens for the listing itself.
  EXPECT_EQ(listing, "0\n1\n2\n3\n");
}

TEST(Spawn, ClosingStandardInputEndsAReader) {
  SpawnOptions options = shell("cat >/dev/null; echo done");
  options.in = Stdio::pipe();
  auto child = spawn(options);
  ASSERT_TRUE(child);
  // Another child started meanwhile must not hold our pipe open.
  auto other = spawn(shell("exec sleep 2"));
  ASSERT_TRUE(other);
  child->stdin_pipe().reset();
  EXPECT_EQ(read_all(child->stdout_pipe().get()), "done\n");
  int status = child->wait();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  other->kill();
}

TEST(Spawn, ReportsWhyAProgramCannotStart) {
  SpawnOptions options;
  options.program = "/nonexistent/node";
  auto child = spawn(options);
  ASSERT_FALSE(child);
  EXPECT_EQ(child.error(), "No such file or directory");
}

TEST(Spawn, ReplacesTheEnvironmentWhenGiven) {
  SpawnOptions options = shell("echo \"$A|$B\"");
  options.env = std::vector<std::string>{"A=1"};
  auto child = spawn(options);
  ASSERT_TRUE(child);
  EXPECT_EQ(read_all(child->stdout_pipe().get()), "1|\n");
}

TEST(Spawn, StateKillAndReap) {
  auto child = spawn(shell("exec sleep 30"));
  ASSERT_TRUE(child);
  EXPECT_FALSE(child->try_wait());
  child->kill();
  int status = child->wait();
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
}

TEST(Spawn, DroppedChildIsReapedNotLeftAZombie) {
  pid_t pid;
  {
    auto child = spawn(shell("exit 0"));
    ASSERT_TRUE(child);
    pid = child->pid();
  }
  // The background reaper takes it; afterwards the pid is gone entirely.
  for (int i = 0; i < 100 && ::kill(pid, 0) == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_NE(::kill(pid, 0), 0);
}

}  // namespace
}  // namespace larko
