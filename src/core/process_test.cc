/*
 * Starts real children through spawn and checks what they see and how they end. Most tests run a
 * short script under /bin/sh, and those that check output read it to the end through the pipe and
 * compare it exactly. One group covers the plain start, the other the start that hands over a
 * listening socket. Descriptor checks look at /proc from inside the child.
 */
#include "core/process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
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
  // Reading comes before waiting: a child blocked on a full pipe would never end.
  std::string listing = read_all(child->stdout_pipe().get());
  child->wait();
  // 0, 1, 2 and the descriptor ls opens for the listing itself.
  EXPECT_EQ(listing, "0\n1\n2\n3\n");
}

TEST(Spawn, ClosingStandardInputEndsAReader) {
  // cat ends only when every copy of the pipe's write end is closed, so a copy leaked into the
  // second child would hold back done until its sleep ends.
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
  // exec puts sleep in the shell's place, so the signal reaches the process whose status is read.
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
  // Signal 0 only tests for existence and still succeeds on a zombie, so failure shows that the
  // child was reaped.
  EXPECT_NE(::kill(pid, 0), 0);
}

// A listening socket on a free port of 127.0.0.1, close-on-exec.
UniqueFd listening_socket() {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  // The port stays 0, which lets the kernel pick a free one.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(fd.get(), 8) != 0)
    return {};
  return fd;
}

TEST(SpawnWithListener, ChildHoldsItAsDescriptorThreeAndKnowsItsOwnPid) {
  UniqueFd listener = listening_socket();
  ASSERT_TRUE(listener);
  // The inode number identifies the socket: /proc shows its descriptor as socket:[inode].
  struct stat socket_stat;
  ASSERT_EQ(::fstat(listener.get(), &socket_stat), 0);
  UniqueFd extra(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  // Inherited announcements of someone else's sockets are replaced.
  SpawnOptions options = shell(
      "echo \"$LISTEN_FDS|$LISTEN_PID|$$|$LISTEN_FDNAMES|$(readlink /proc/$$/fd/3)\"; "
      "ls /proc/$$/fd");
  options.env = std::vector<std::string>{"LISTEN_PID=1", "LISTEN_FDS=4", "LISTEN_FDNAMES=x",
                                         "KEPT=yes"};
  options.listen_fd = listener.get();
  auto child = spawn(options);
  ASSERT_TRUE(child) << child.error();
  const std::string pid = std::to_string(child->pid());
  // The script's $$ is the shell's id, so ls lists the shell's descriptors and not its own; 3 is
  // therefore the listener here.
  EXPECT_EQ(read_all(child->stdout_pipe().get()),
            "1|" + pid + "|" + pid + "||socket:[" + std::to_string(socket_stat.st_ino) +
                "]\n0\n1\n2\n3\n");
  EXPECT_EQ(child->wait(), 0);
}

TEST(SpawnWithListener, ComesAsDescriptorThreeWhateverItsNumberAndAFailedStartIsReported) {
  // Taken first, so that the socket does not get descriptor 3 itself.
  UniqueFd taken(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  UniqueFd listener = listening_socket();
  ASSERT_TRUE(listener);
  // Above 3 the start goes through dup2, whose copy is not close-on-exec; a listener already at 3
  // would take the fcntl branch instead.
  ASSERT_GT(listener.get(), 3);
  SpawnOptions options = shell("readlink /proc/$$/fd/3 >/dev/null && echo yes");
  options.listen_fd = listener.get();
  options.in = Stdio::null();
  auto child = spawn(options);
  ASSERT_TRUE(child) << child.error();
  EXPECT_EQ(read_all(child->stdout_pipe().get()), "yes\n");
  child->wait();

  // The exec fails after the fork here; its errno comes back through the report pipe and becomes
  // the error text.
  SpawnOptions missing;
  missing.program = "/nonexistent/node";
  missing.listen_fd = listener.get();
  auto failed = spawn(missing);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "No such file or directory");
}

}  // namespace
}  // namespace larko
