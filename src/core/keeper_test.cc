/*
 * Tests the keeper's decisions without starting a process. The first test feeds made-up wait
 * statuses to read_shell_end and checks the log texts. The others run keep_shell against
 * ScriptedShell, which plays back a queue of runs, moves a fake clock and records each start, exec
 * and log line. A test fills the queue first, calls keep_shell once, then compares the records
 * with what the script should lead to.
 */
#include "core/keeper.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <deque>

#include "testing/fake_clock.h"

namespace larko {
namespace {

using namespace std::chrono_literals;

// Wait statuses as waitpid gives them.
int exited(int status) { return (status & 0xff) << 8; }
// The signal sits in the low seven bits and an exit status in the byte above, so killed(SIGKILL)
// is 9 and exited(3) is 0x300. The bit for a core dump stays clear.
int killed(int signal) { return signal & 0x7f; }

TEST(ShellEnd, OnlyCrashesAreStartedAgain) {
  // Checks the two helpers against the platform's own macros first; with a wrong encoding the
  // table below would prove nothing.
  ASSERT_TRUE(WIFEXITED(exited(3)) && WEXITSTATUS(exited(3)) == 3);
  ASSERT_TRUE(WIFSIGNALED(killed(SIGKILL)) && WTERMSIG(killed(SIGKILL)) == SIGKILL);
  struct Case {
    int status;
    bool stopping;
    const char* reason;
    bool restart;
  };
  // SIGSEGV appears twice with the same reason: stopping changes only whether the shell is started
  // again, not the text. SIGTERM and SIGHUP give no restart even when the keeper itself goes on.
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
  // Unlike restart_line, exit_line brings its own line feed.
  EXPECT_EQ(exit_line(1700000000, {"exit status 1", true}), "[exit 1700000000] exit status 1\n");
}

// Runs of the shell scripted as (how long it ran, how it ended, what it
// asked for); records what the keeper ran and became.
class ScriptedShell final : public KeeperEnv {
 public:
  // Must be the clock that keep_shell gets too, so that the length of a scripted run counts in the
  // backoff. It is held by reference and has to outlive this object.
  explicit ScriptedShell(testing::FakeClock& clock) : clock_(clock) {}
  struct Run {
    std::chrono::milliseconds lasts;
    int status;
    std::expected<std::optional<RelaunchRequest>, std::string> request = std::nullopt;
    std::optional<std::string> confirms = std::nullopt;  // the file it makes while it runs
  };
  // Taken from the front, one for each start, whether of the shell or of a program.
  std::deque<Run> runs;
  // Makes stopping() true once the last scripted run has ended, not before. Earlier runs of the
  // same script are therefore followed up as usual.
  bool stop_after_run = false;
  std::vector<std::string> failing_execs;  // exec gives "No such file or directory"
  // "shell" for a fork of the keeper, else the program's path.
  std::vector<std::string> ran, execs, logs, exits;

  std::optional<int> run_shell() override { return next("shell"); }
  int run_program(const std::string& program) override { return next(program); }
  std::expected<std::optional<RelaunchRequest>, std::string> take_request() override {
    // Gives a request out once, as reading a pipe empties it.
    return std::exchange(request_, std::nullopt);
  }
  bool exists(const std::string& path) override {
    return std::find(files_.begin(), files_.end(), path) != files_.end();
  }
  std::expected<void, std::string> exec(const std::string& program) override {
    // Recorded before the failure is looked up, so execs lists failed attempts as well.
    execs.push_back(program);
    if (std::find(failing_execs.begin(), failing_execs.end(), program) != failing_execs.end())
      return std::unexpected(std::string("No such file or directory"));
    // A value stands for success, on which keep_shell ends with 0.
    return {};
  }
  bool stopping() override { return stopping_; }
  void log(const std::string& line) override { logs.push_back(line); }
  void log_exit(const ShellEnd& end) override { exits.push_back(end.reason); }

 private:
  // Plays one run to its end at once: time passes, the request and the confirmation file appear,
  // and only then does the keeper get the status. What the keeper asks afterwards, through
  // take_request, exists or stopping, thus describes the run that has just ended.
  int next(const std::string& what) {
    ran.push_back(what);
    if (runs.empty()) {
      ADD_FAILURE() << "started more often than scripted";
      // A clean end lets the keeper's loop finish, so a script that is too short fails the test
      // instead of hanging it.
      return exited(0);
    }
    const Run run = runs.front();
    runs.pop_front();
    clock_.advance(run.lasts);
    request_ = run.request;
    // Files are not removed again, so a confirmation outlasts the run that made it.
    if (run.confirms) files_.push_back(*run.confirms);
    stopping_ = stop_after_run && runs.empty();
    return run.status;
  }

  testing::FakeClock& clock_;
  bool stopping_ = false;
  std::expected<std::optional<RelaunchRequest>, std::string> request_ = std::nullopt;
  std::vector<std::string> files_;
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
  // The six quick crashes double the wait from 1 s to 16 s, and the sixth would give 32 s but is
  // capped at 30 s. The run of 5 minutes is longer than the 60 s window, so its crash starts again
  // at 1 s, and the quick one after it waits 2 s.
  EXPECT_EQ(clock.sleeps(),
            (std::vector<std::chrono::milliseconds>{1s, 2s, 4s, 8s, 16s, 30s, 1s, 2s}));
  // Eight crashes give eight restart lines; the clean end adds a ninth exit but no restart.
  EXPECT_EQ(shell.logs.size(), 8u);
  EXPECT_EQ(shell.logs.front(), restart_line({"killed by signal 11 (Segmentation fault)", true}));
  EXPECT_EQ(shell.exits.size(), 9u);
  EXPECT_EQ(shell.exits.back(), "it ended");
}

TEST(Keeper, AStopOfTheSessionEndsTheKeeperWithTheShell) {
  testing::FakeClock clock;
  ScriptedShell shell(clock);
  shell.runs.push_back({1min, killed(SIGTERM)});
  // A signal is reported as a shell would report it: 128 + 15 = 143 here.
  EXPECT_EQ(keep_shell(shell, clock), 128 + SIGTERM);
  EXPECT_TRUE(shell.logs.empty());
  // A crash while the keeper is being stopped is not started again.
  ScriptedShell stopped(clock);
  stopped.runs.push_back({1min, killed(SIGSEGV)});
  // The only scripted run is also the last, so the keeper counts as stopping when it reads this
  // crash.
  stopped.stop_after_run = true;
  EXPECT_EQ(keep_shell(stopped, clock), 128 + SIGSEGV);
  EXPECT_TRUE(stopped.logs.empty());
}

TEST(Keeper, ARelaunchGoesThroughTheSameKeeper) {
  // Plain strings that are only compared; nothing is read or started at these paths.
  const std::string app = "/home/till/Larko-Till.AppImage", previous = app + ".previous",
                    confirmed = "/home/till/.local/share/larko/updates/confirmed";
  const RelaunchRequest plain{app, std::nullopt};
  const RelaunchRequest on_trial{app, RelaunchWatch{confirmed, previous}};
  // Shared by every case with a trial, since the end that begins one is logged with both the
  // program and its fallback.
  const std::string trial_exit = "it ended: relaunching " + app + " on trial, else " + previous;
  using Run = ScriptedShell::Run;
  struct Case {
    const char* name;
    std::vector<Run> runs;
    std::vector<std::string> failing_execs;
    bool stop_after_run;
    // What keep_shell returns: 0 also where an exec succeeded, even if the run before it failed. A
    // trial that exits with 1 and falls back to the previous version therefore gives 0, not 1.
    int result;
    // In ran, "shell" is a fork of the keeper and a path is a program run as its child. A path in
    // execs is one the keeper tried to become. A trial that fails shows the app in ran and the
    // previous version in execs.
    std::vector<std::string> ran, execs, exits, logs;
  };
  // Laid out by hand: each case's script, then what the keeper did.
  // clang-format off
  const Case cases[] = {
      {"restart_app: the keeper becomes the program",
       {{1min, exited(0), plain}},
       {}, false, 0,
       {"shell"}, {app}, {"it ended: relaunching " + app}, {}},
      {"a relaunch asked before a crash is still a relaunch",
       {{1min, killed(SIGSEGV), plain}},
       {}, false, 0,
       {"shell"}, {app}, {"killed by signal 11 (Segmentation fault): relaunching " + app}, {}},
      {"a program that cannot be started: the shell runs again",
       {{1min, exited(0), plain}, {1h, exited(0)}},
       {app}, false, 0,
       {"shell", "shell"}, {app}, {"it ended: relaunching " + app, "it ended"},
       {"[shell] " + app + " cannot be started (No such file or directory): starting the till "
        "app again"}},
      {"a new version that ends before it is confirmed: the previous one in its place",
       {{1min, exited(0), on_trial}, {2s, exited(1)}},
       {}, false, 0,
       {"shell", app}, {previous},
       {trial_exit, "exit status 1 before the new version was confirmed: starting " + previous},
       {}},
      {"a new version that cannot even start",
       {{1min, exited(0), on_trial}, {0ms, exited(127)}},
       {}, false, 0,
       {"shell", app}, {previous},
       {trial_exit, "exit status 127 before the new version was confirmed: starting " + previous},
       {}},
      {"a new version that asks for a relaunch before it is confirmed is still rolled back",
       {{1min, exited(0), on_trial}, {5s, exited(0), plain}},
       {}, false, 0,
       {"shell", app}, {previous},
       {trial_exit, "it ended before the new version was confirmed: starting " + previous},
       {}},
      {"a previous version that cannot be started: the shell as it was runs again",
       {{1min, exited(0), on_trial}, {2s, killed(SIGKILL)}, {1h, exited(0)}},
       {previous}, false, 0,
       {"shell", app, "shell"}, {previous},
       {trial_exit,
        "killed by signal 9 (Killed) before the new version was confirmed: starting " + previous,
        "it ended"},
       {"[shell] the previous version cannot be started (No such file or directory): starting "
        "the till app again"}},
      {"a confirmed version is kept like the shell, and its window closed ends the keeper",
       {{1min, exited(0), on_trial}, {10min, killed(SIGSEGV), std::nullopt, confirmed},
        {1h, exited(0)}},
       {}, false, 0,
       {"shell", app, app}, {},
       {trial_exit, "killed by signal 11 (Segmentation fault)", "it ended"},
       {restart_line({"killed by signal 11 (Segmentation fault)", true})}},
      {"a confirmed version relaunches in turn",
       {{1min, exited(0), on_trial}, {1h, exited(0), plain, confirmed}},
       {}, false, 0,
       {"shell", app}, {app}, {trial_exit, "it ended: relaunching " + app}, {}},
      {"what is no request is logged and changes nothing",
       {{1min, exited(0), std::unexpected(std::string("the request is cut short"))}},
       {}, false, 0,
       {"shell"}, {}, {"it ended"},
       {"[shell] the till app's relaunch request is ignored: the request is cut short"}},
      {"a keeper that is stopped starts nothing more",
       {{1min, exited(0), plain}},
       {}, true, 0,
       {"shell"}, {}, {"it ended"}, {}},
      {"a keeper stopped during a trial ends with the new version",
       {{1min, exited(0), on_trial}, {3s, killed(SIGTERM)}},
       {}, true, 128 + SIGTERM,
       {"shell", app}, {}, {trial_exit, "killed by signal 15 (Terminated)"}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new clock and script for each case, so no waits, files or requests carry over.
    testing::FakeClock clock;
    ScriptedShell shell(clock);
    shell.runs.assign(c.runs.begin(), c.runs.end());
    shell.failing_execs = c.failing_execs;
    shell.stop_after_run = c.stop_after_run;
    EXPECT_EQ(keep_shell(shell, clock), c.result);
    EXPECT_EQ(shell.ran, c.ran);
    EXPECT_EQ(shell.execs, c.execs);
    EXPECT_EQ(shell.exits, c.exits);
    EXPECT_EQ(shell.logs, c.logs);
    // The counterpart of the failure in next(): together they require exactly as many starts as
    // were scripted.
    EXPECT_TRUE(shell.runs.empty()) << "scripted runs left";
  }
}

}  // namespace
}  // namespace larko
