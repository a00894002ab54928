/*
 * Tests how the keeper reads wait statuses and when its loop starts the shell again, without
 * forking or waiting. ScriptedShell stands in for the process: each run it plays moves the fake
 * clock forward and returns a prepared status to keep_shell. The tests then compare the exit
 * status, the recorded sleeps and the logged lines.
 */
#include "core/keeper.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <deque>

#include "testing/fake_clock.h"

namespace larko {
namespace {

using namespace std::chrono_literals;

// Wait statuses as waitpid gives them.
int exited(int status) { return (status & 0xff) << 8; }
// The signal sits in the low seven bits, while an exit status sits one byte higher: exited(3) is
// 0x300, killed(9) is 9.
int killed(int signal) { return signal & 0x7f; }

TEST(ShellEnd, OnlyCrashesAreStartedAgain) {
  // Checks the two helpers against the platform's own macros first, since the table below rests on
  // them.
  ASSERT_TRUE(WIFEXITED(exited(3)) && WEXITSTATUS(exited(3)) == 3);
  ASSERT_TRUE(WIFSIGNALED(killed(SIGKILL)) && WTERMSIG(killed(SIGKILL)) == SIGKILL);
  struct Case {
    int status;
    bool stopping;
    const char* reason;
    bool restart;
  };
  const Case cases[] = {
      {exited(0), false, "it ended", false},  // window closed, relaunch, update, hand-over
      {exited(1), false, "exit status 1", true},
      {exited(3), true, "exit status 3", false},  // the keeper was asked to end
      {killed(SIGKILL), false, "killed by signal 9 (Killed)", true},
      {killed(SIGSEGV), false, "killed by signal 11 (Segmentation fault)", true},
      {killed(SIGABRT), false, "killed by signal 6 (Aborted)", true},
      {killed(SIGTERM), false, "killed by signal 15 (Terminated)", false},
      {killed(SIGHUP), false, "killed by signal 1 (Hangup)", false},
      {killed(SIGSEGV), true, "killed by signal 11 (Segmentation fault)", false},
  };
  for (const Case& c : cases) {
    const ShellEnd end = read_shell_end(c.status, c.stopping);
    EXPECT_EQ(end.reason, c.reason);
    EXPECT_EQ(end.restart, c.restart) << c.reason;
  }
  EXPECT_EQ(restart_line({"killed by signal 9 (Killed)", true}),
            "[shell] the till app ended unexpectedly (killed by signal 9 (Killed)): starting it "
            "again");
  EXPECT_EQ(exit_line(1700000000, {"exit status 1", true}), "[exit 1700000000] exit status 1\n");
}

// Runs of the shell scripted as (how long it ran, how it ended).
class ScriptedShell final : public KeeperEnv {
 public:
  // This must be the clock that keep_shell is given, because the loop takes a run's length from
  // the clock's readings before and after it.
  explicit ScriptedShell(testing::FakeClock& clock) : clock_(clock) {}
  struct Run {
    std::chrono::milliseconds lasts;
    int status;
  };
  std::deque<Run> runs;
  bool stop_after_run = false;
  std::vector<std::string> restarts, exits;

  std::optional<int> run_shell() override {
    // A start beyond the script fails the test but reports a clean end, so that keep_shell returns
    // instead of looping on.
    if (runs.empty()) {
      ADD_FAILURE() << "started more often than scripted";
      return exited(0);
    }
    const Run run = runs.front();
    runs.pop_front();
    clock_.advance(run.lasts);
    // Turns true only once the last scripted run is taken. keep_shell asks stopping() after
    // run_shell() returns, so that run's end is already read as part of a stop.
    stopping_ = stop_after_run && runs.empty();
    return run.status;
  }
  bool stopping() override { return stopping_; }
  void log_restart(const std::string& line) override { restarts.push_back(line); }
  void log_exit(const ShellEnd& end) override { exits.push_back(end.reason); }

 private:
  testing::FakeClock& clock_;
  bool stopping_ = false;
};

TEST(Keeper, CrashesAreStartedAgainAfterAWaitThatGrowsWhileTheyFollowEachOther) {
  testing::FakeClock clock;
  ScriptedShell shell(clock);
  // Six quick crashes, one after a long run, one more, then the window is closed.
  for (int i = 0; i < 6; ++i) shell.runs.push_back({100ms, killed(SIGSEGV)});
  shell.runs.push_back({5min, killed(SIGKILL)});
  shell.runs.push_back({100ms, exited(2)});
  shell.runs.push_back({1h, exited(0)});
  EXPECT_EQ(keep_shell(shell, clock), 0);
  // The six quick crashes double the wait from 1 s until 32 s is capped at 30 s. The five-minute
  // run outlasts the 60 s window, so the wait starts over at 1 s, and the quick exit after it
  // gives 2 s.
  EXPECT_EQ(clock.sleeps(), (std::vector<std::chrono::milliseconds>{1s, 2s, 4s, 8s, 16s, 30s, 1s, 2s}));
  // Nine runs, of which the last exits with 0: each end is logged, but only the eight abnormal
  // ones bring a restart.
  EXPECT_EQ(shell.restarts.size(), 8u);
  EXPECT_EQ(shell.exits.size(), 9u);
  EXPECT_EQ(shell.exits.back(), "it ended");
}

TEST(Keeper, AStopOfTheSessionEndsTheKeeperWithTheShell) {
  testing::FakeClock clock;
  ScriptedShell shell(clock);
  shell.runs.push_back({1min, killed(SIGTERM)});
  // stopping() stays false here, so the signal alone marks the end as asked for; the result is 128
  // + 15 = 143.
  EXPECT_EQ(keep_shell(shell, clock), 128 + SIGTERM);
  EXPECT_TRUE(shell.restarts.empty());
  // A crash while the keeper is being stopped is not started again.
  ScriptedShell stopped(clock);
  stopped.runs.push_back({1min, killed(SIGSEGV)});
  stopped.stop_after_run = true;
  // The same signal would bring a restart if stopping() were false. Here the loop ends and still
  // reports the crash, as 128 + 11 = 139.
  EXPECT_EQ(keep_shell(stopped, clock), 128 + SIGSEGV);
  EXPECT_TRUE(stopped.restarts.empty());
}

}  // namespace
}  // namespace larko
