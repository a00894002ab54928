/*
 * Tests the supervision loop in two ways. The schedule tests run `run_supervisor` on a fake clock
 * with scripted children, so hours of back-off pass at once and the recorded sleeps show the
 * delays. The process tests start shell scripts through the real `start_agent`, still on the fake
 * clock, and check logs, descriptors, zombies, the handed-over socket and the key. The loop
 * returns only once its sidecar is stopping, so each test arranges a stop, mostly from a hook that
 * runs inside a sleep or a start.
 */
#include "shell/supervisor.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <deque>
#include <functional>
#include <sstream>
#include <thread>

#include "core/process.h"
#include "testing/fake_clock.h"
#include "testing/temp_dir.h"

namespace larko {
namespace {

using namespace std::chrono_literals;
using std::chrono::milliseconds;
using testing::TempDir;


// ---- The schedule, with a fake clock and fake children -----------------------

/// A child that "runs" for a fixed time on the fake clock.
class TimedChild : public AgentChild {
 public:
  // Held by shared pointer because the child passes to the sidecar; the test can still read the
  // counts after the child is gone.
  struct Seen {
    int closes = 0, kills = 0;
  };
  TimedChild(testing::FakeClock& clock, Clock::time_point ends, std::shared_ptr<Seen> seen)
      : clock_(clock), ends_(ends), seen_(std::move(seen)) {}
  // The end time itself counts as ended, so a child with a run time of 0 ms is already over at the
  // first look.
  std::optional<bool> has_ended() override { return clock_.now() >= ends_; }
  void close_input() override {
    ++seen_->closes;
    ends_ = clock_.now();  // a polite child ends on end of input
  }
  // Counts the call but does not end the child; only time or closed input does that.
  void kill() override { ++seen_->kills; }

 private:
  testing::FakeClock& clock_;
  Clock::time_point ends_;
  std::shared_ptr<Seen> seen_;
};

/// One start: a failure with a text, or a child running for `runs`.
struct Attempt {
  // When set, the start fails with this text and `runs` is not used.
  std::optional<std::string> error;
  milliseconds runs = 0ms;
};

/// The supervisor's fake clock, and what it slept.
class FakeTimeEnv : public AgentStarter {
 public:
  FakeTimeEnv() {
    // The callback holds `this`, so the object has to stay where it was built while its clock is
    // in use.
    clock.on_sleep = [this](milliseconds duration) { slept(duration); };
  }
  testing::FakeClock clock;

  std::vector<milliseconds> sleeps() const { return clock.sleeps(); }
  /// The back-off sleeps: everything but the 500 ms watch.
  std::vector<milliseconds> delays() const {
    std::vector<milliseconds> out;
    // Telling the two kinds of sleep apart by length works because the back-off delays are whole
    // seconds from 1 to 30, which can't equal the 500 ms watch interval.
    for (milliseconds d : clock.sleeps())
      if (d != 500ms) out.push_back(d);
    return out;
  }

 protected:
  virtual void slept(milliseconds) {}
};

class ScriptedEnv : public FakeTimeEnv {
 public:
  explicit ScriptedEnv(Sidecar& sidecar) : sidecar_(sidecar) {}

  std::deque<Attempt> attempts;
  std::function<void(milliseconds)> on_sleep;
  // Runs inside `start`, before the child exists, which is the gap between the loop's look at
  // `stopping` and the child being stored.
  std::function<void()> on_start;
  // Shared by all children of one script, so the counts add up over restarts.
  std::shared_ptr<TimedChild::Seen> seen = std::make_shared<TimedChild::Seen>();
  int starts = 0;

  std::expected<std::unique_ptr<AgentChild>, std::string> start(const AgentLaunch&) override {
    ++starts;
    if (on_start) on_start();
    // An unplanned start fails the test and also stops the sidecar; otherwise the loop would retry
    // without end and the test would hang.
    if (attempts.empty()) {
      ADD_FAILURE() << "started more often than scripted";
      sidecar_.stop();
      return std::unexpected(std::string("unscripted"));
    }
    Attempt attempt = attempts.front();
    attempts.pop_front();
    if (attempt.error) return std::unexpected(*attempt.error);
    return std::make_unique<TimedChild>(clock, clock.now() + attempt.runs, seen);
  }

 protected:
  void slept(milliseconds duration) override {
    if (on_sleep) on_sleep(duration);
  }

 private:
  Sidecar& sidecar_;
};

class SupervisorSchedule : public ::testing::Test {
 protected:
  /// Stops the sidecar during the n-th back-off sleep.
  void stop_at_delay(std::size_t n) {
    // The callback sees watch sleeps too, but the count first reaches n in the n-th back-off
    // sleep. The loop looks at `stopping` right after that sleep and returns, so n delays mean n
    // starts.
    env_.on_sleep = [this, n](milliseconds) {
      if (env_.delays().size() == n) sidecar_.stop();
    };
  }
  void run() { run_supervisor(sidecar_, launch_, env_, env_.clock); }

  TempDir dir_;
  Sidecar sidecar_;
  AgentLaunch launch_{.log = dir_ / "agent.log"};
  // Keeps a reference to `sidecar_`, so it is declared after it and destroyed before it.
  ScriptedEnv env_{sidecar_};
};

std::vector<milliseconds> seconds(std::initializer_list<int> values) {
  std::vector<milliseconds> out;
  for (int s : values) out.push_back(milliseconds(s * 1000));
  return out;
}

TEST_F(SupervisorSchedule, QuickCrashesBackOffToThirtySeconds) {
  for (int i = 0; i < 10; ++i) env_.attempts.push_back({.runs = 0ms});
  stop_at_delay(10);
  run();
  // The delay doubles from 1 s to 16 s; the next step would be 32 s and is capped at 30 s.
  EXPECT_EQ(env_.delays(), seconds({1, 2, 4, 8, 16, 30, 30, 30, 30, 30}));
  // Each child was noticed by the first look of its watch.
  EXPECT_EQ(env_.sleeps().size(), 20u);
  // The generation goes up once when a child starts and once when it ends: 10 children make 20.
  EXPECT_EQ(sidecar_.generation(), 20u);
  EXPECT_EQ(env_.starts, 10);
}

TEST_F(SupervisorSchedule, AnAttemptOverAMinuteResetsTheDelay) {
  // The loop sleeps 500 ms before each look, so the 60 s child is seen to end after 120 sleeps, at
  // exactly a minute. That is not over the limit, and the delay grows on to 4 s. The 120 s child
  // is over it, so the next delay is 1 s, then 2 s.
  env_.attempts = {{.runs = 0ms},
                   {.runs = 0ms},
                   {.runs = 60s},  // exactly a minute: not more
                   {.runs = 120s},
                   {.runs = 0ms}};
  stop_at_delay(5);
  run();
  EXPECT_EQ(env_.delays(), seconds({1, 2, 4, 1, 2}));
}

TEST_F(SupervisorSchedule, StartFailuresAreLoggedAndRetried) {
  env_.attempts = {{.error = "No such file or directory"}, {.error = "Permission denied"}};
  stop_at_delay(2);
  run();
  EXPECT_EQ(env_.delays(), seconds({1, 2}));
  // A failed start stores no child in the sidecar, so the generation does not move.
  EXPECT_EQ(sidecar_.generation(), 0u);
  EXPECT_EQ(testing::read_text(launch_.log),
            "[shell] cannot start agent: No such file or directory\n"
            "[shell] cannot start agent: Permission denied\n");
}

TEST_F(SupervisorSchedule, StopBeforeTheFirstStartStartsNothing) {
  sidecar_.stop();
  run();
  EXPECT_EQ(env_.starts, 0);
}

TEST_F(SupervisorSchedule, StopDuringTheWatchEndsWithoutAnotherStart) {
  env_.attempts = {{.runs = 1h}};
  env_.on_sleep = [this](milliseconds) {
    // The third watch sleep ends 1.5 s into a run of an hour. The stop closes the child's input,
    // which ends it, and the look after that same sleep finds it gone.
    if (env_.sleeps().size() == 3) sidecar_.stop();
  };
  run();
  EXPECT_EQ(env_.starts, 1);
  EXPECT_EQ(env_.seen->closes, 1);
  EXPECT_EQ(env_.delays(), seconds({}));
  EXPECT_EQ(sidecar_.generation(), 2u);  // even: nothing runs
}

TEST_F(SupervisorSchedule, StopRacingAStartStillStopsTheNewChild) {
  // stop() runs after the loop's look at `stopping` but before the child is
  // stored: it finds no child to stop.
  env_.attempts = {{.runs = 1h}};
  env_.on_start = [this] { sidecar_.stop(); };
  run();
  // The stop made during the start had no child to close, so this one close comes from the loop's
  // second `stop()`, made after storing the child. Without it the loop would watch for the whole
  // hour.
  EXPECT_EQ(env_.seen->closes, 1);
  EXPECT_TRUE(sidecar_.child_gone());
  EXPECT_EQ(sidecar_.generation(), 2u);
  EXPECT_EQ(env_.starts, 1);
}

// ---- Real processes ------------------------------------------------------------

/// The real start_agent with a fake clock; sleeps are shortened so children
/// that exit at once are noticed quickly.
class RealStartEnv : public FakeTimeEnv {
 public:
  // Called in back-off sleeps and not in watch sleeps, so stopping here lets the current child
  // finish first.
  std::function<void()> on_delay;

  std::expected<std::unique_ptr<AgentChild>, std::string> start(
      const AgentLaunch& launch) override {
    return start_agent(launch);
  }

 protected:
  void slept(milliseconds duration) override {
    // The real pause gives the child time to run, while the fake clock moves on by the full
    // requested duration.
    std::this_thread::sleep_for(10ms);
    if (duration != 500ms && on_delay) on_delay();
  }
};

std::size_t open_descriptors() {
  std::size_t count = 0;
  // The listing opens a descriptor of its own, which is counted as well. It is part of both counts
  // being compared, so it cancels out.
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    (void)entry;
    ++count;
  }
  return count;
}

/// Children of this process that have ended and were never reaped.
std::vector<pid_t> zombie_children() {
  std::vector<pid_t> zombies;
  const pid_t self = ::getpid();
  std::error_code ignored;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ignored)) {
    const std::string name = entry.path().filename().string();
    // Only names made up wholly of digits are processes; /proc holds other entries too.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string stat = testing::read_text(entry.path() / "stat");
    // "pid (comm) state ppid ...": the command name may hold anything.
    std::size_t close = stat.rfind(')');
    // Searching from the end copes with a name that contains a bracket: in "42 (a) b) Z 7" the
    // last ')' leaves " Z 7", giving state Z and parent 7. Text without a bracket is skipped.
    if (close == std::string::npos) continue;
    char state = 0;
    int ppid = 0;
    if (std::sscanf(stat.c_str() + close + 1, " %c %d", &state, &ppid) != 2) continue;
    // State Z marks a process that has ended but has not been waited for.
    if (ppid == self && state == 'Z') zombies.push_back(std::stoi(name));
  }
  return zombies;
}

// Polls every 10 ms and looks at the condition before the deadline, so it is tried at least once
// even with a limit of zero.
bool eventually(const std::function<bool()>& condition, milliseconds limit = 10s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

class SupervisorProcesses : public ::testing::Test {
 protected:
  /// Installs `script` as the Node.js runtime the launch starts.
  void fake_node(const std::string& script) {
    testing::write_text(launch_.node, "#!/bin/sh\n" + script);
    ::chmod(launch_.node.c_str(), 0755);
  }
  std::string log() { return testing::read_text(launch_.log); }

  TempDir dir_;
  Sidecar sidecar_;
  AgentLaunch launch_{.node = dir_ / "bin" / "node",
                      .agent_program = dir_ / "resources" / "agent" / "agent.mjs",
                      .runtime_file = dir_ / "till-1" / "agent.runtime.json",
                      .log = dir_ / "till-1" / "agent.log",
                      .shell_key = std::string(64, 'a')};
  RealStartEnv env_;

  // `start_agent` opens the log in this directory before it spawns anything.
  void SetUp() override { std::filesystem::create_directories(dir_ / "till-1"); }
};

// No script is installed, so the runtime's path does not exist and the system's own error text
// must reach the log.
TEST_F(SupervisorProcesses, MissingRuntimeIsLoggedAndRetried) {
  env_.on_delay = [this] {
    if (env_.delays().size() == 2) sidecar_.stop();
  };
  run_supervisor(sidecar_, launch_, env_, env_.clock);
  EXPECT_EQ(log(),
            "[shell] cannot start agent: No such file or directory\n"
            "[shell] cannot start agent: No such file or directory\n");
  EXPECT_EQ(env_.delays(), seconds({1, 2}));
  EXPECT_EQ(sidecar_.generation(), 0u);
}

TEST_F(SupervisorProcesses, CrashingChildIsRestartedWithoutLeaks) {
  fake_node("echo started\nexit 3\n");
  // Warm up whatever the first spawn allocates once (thread stacks, caches).
  {
    Sidecar warm;
    RealStartEnv once;
    // Stops in the first back-off sleep, so the warm-up starts exactly one child. That child
    // writes to the same log, which is why six lines are expected below.
    once.on_delay = [&] { warm.stop(); };
    run_supervisor(warm, launch_, once, once.clock);
  }
  // Counted after the warm-up, so that one-time allocations don't look like leaks.
  const std::size_t before = open_descriptors();
  env_.on_delay = [this] {
    if (env_.delays().size() == 5) sidecar_.stop();
  };
  run_supervisor(sidecar_, launch_, env_, env_.clock);

  EXPECT_EQ(env_.delays(), seconds({1, 2, 4, 8, 16}));
  EXPECT_EQ(sidecar_.generation(), 10u);
  std::string six;
  for (int i = 0; i < 6; ++i) six += "started\n";  // the warm-up's and five more
  EXPECT_EQ(log(), six);
  EXPECT_EQ(open_descriptors(), before);
  EXPECT_EQ(zombie_children(), std::vector<pid_t>{});
}

// The script writes its process id and then uses exec, so sleep keeps that id. Sleep doesn't read
// its input, so closing it has no effect and the kill after the grace is needed. Signal 0 at the
// end sends nothing and only asks whether the process exists; a zombie still would, so ESRCH
// proves it was reaped.
TEST_F(SupervisorProcesses, ChildIgnoringEndOfInputIsKilledAfterTheGrace) {
  fake_node("echo $$ > \"$(dirname \"$0\")/pid\"\nexec sleep 1000\n");
  std::thread supervisor([this] { run_supervisor(sidecar_, launch_, env_, env_.clock); });
  const auto pid_file = launch_.node.parent_path() / "pid";
  // Waits for the newline because the file can be seen before the id has been written in full.
  ASSERT_TRUE(eventually([&] { return testing::read_text(pid_file).ends_with("\n"); }));
  const pid_t pid = std::stoi(testing::read_text(pid_file));
  EXPECT_EQ(sidecar_.generation(), 1u);

  sidecar_.stop(300ms);
  supervisor.join();
  EXPECT_EQ(sidecar_.generation(), 2u);
  EXPECT_EQ(env_.delays(), seconds({}));  // no restart after stop
  // Killed, then reaped in the background: the process disappears entirely.
  EXPECT_TRUE(eventually([&] { return ::kill(pid, 0) != 0 && errno == ESRCH; }));
  EXPECT_EQ(zombie_children(), std::vector<pid_t>{});
}

// A port that was free a moment ago.
std::uint16_t free_port() {
  // Port 0 lets the system pick a free port, which getsockname then reads back. The socket goes
  // away on return, leaving the port free for the caller.
  ServiceSocket any(0);
  auto held = any.hold();
  if (!held) return 0;
  sockaddr_in address{};
  socklen_t size = sizeof address;
  ::getsockname(*held, reinterpret_cast<sockaddr*>(&address), &size);
  // The port is stored in network byte order: 7101 is 0x1BBD and would read as 0xBD1B on a
  // little-endian machine.
  return ntohs(address.sin_port);
}

// Follows the systemd socket-activation convention: LISTEN_FDS is the number of descriptors,
// starting at 3, and LISTEN_PID names the process they are meant for.
TEST_F(SupervisorProcesses, EveryGenerationGetsTheHeldSocketAsDescriptorThree) {
  // Each generation says what it was handed, then ends.
  fake_node("echo \"$LISTEN_FDS $LISTEN_PID $$ $(readlink /proc/$$/fd/3)\"\nexit 3\n");
  const std::uint16_t port = free_port();
  ASSERT_NE(port, 0);
  launch_.socket = std::make_shared<ServiceSocket>(port);
  auto held = launch_.socket->hold();
  ASSERT_TRUE(held);
  struct stat socket_stat;
  // The inode number identifies the socket: /proc shows descriptor 3 as "socket:[inode]", so a
  // match proves the child has this very socket and not a new one on the same port.
  ASSERT_EQ(::fstat(*held, &socket_stat), 0);
  env_.on_delay = [this] {
    if (env_.delays().size() == 2) sidecar_.stop();
  };
  run_supervisor(sidecar_, launch_, env_, env_.clock);

  std::istringstream lines(log());
  int generations = 0;
  for (std::string fds, listen_pid, pid, target; lines >> fds >> listen_pid >> pid >> target;) {
    ++generations;
    EXPECT_EQ(fds, "1");
    // The id must be that of the running child, so it has to differ from one generation to the
    // next.
    EXPECT_EQ(listen_pid, pid);
    EXPECT_EQ(target, "socket:[" + std::to_string(socket_stat.st_ino) + "]");
  }
  // Also catches an empty log, with which the loop above would check nothing.
  EXPECT_EQ(generations, 2);
}

TEST_F(SupervisorProcesses, APortHeldElsewhereIsTakenAtTheFirstStartAfterItIsFree) {
  fake_node("echo \"fds=$LISTEN_FDS\"\nexit 3\n");
  const std::uint16_t port = free_port();
  ASSERT_NE(port, 0);
  auto other = std::make_unique<ServiceSocket>(port);
  ASSERT_TRUE(other->hold());
  launch_.socket = std::make_shared<ServiceSocket>(port);
  env_.on_delay = [&] {
    // Runs in each back-off sleep; the second reset finds the pointer already empty and does
    // nothing.
    other.reset();  // the other program goes after the first start
    if (env_.delays().size() == 2) sidecar_.stop();
  };
  run_supervisor(sidecar_, launch_, env_, env_.clock);
  // The first start goes ahead without a descriptor while the port is taken; the second one gets
  // it. The message about the port is not in the agent's log.
  EXPECT_EQ(log(), "fds=\nfds=1\n");
}

TEST_F(SupervisorProcesses, ChildGetsTheKeyAndItsOutputLandsInTheLog) {
  // The launch as the start-up sequence makes it.
  MapEnvironment env{{"LARKO_CONFIG", (dir_ / "config.json").string()}};
  DeviceConfig config{.device = "till-1",
                      .device_dir = dir_ / "till-1",
                      .object = Json{{"device", "till-1"}, {"port", 7101}},
                      .port = 7101};
  auto prepared =
      prepare_agent(config, Machine{env, dir_.path()}, dir_.path(), dir_ / "bin" / "larko");
  ASSERT_TRUE(prepared) << prepared.error();
  // Has to come before `fake_node`, which writes the script to the path in `launch_.node`.
  launch_ = *prepared;
  // The script writes "entries" before "seen-key", so once the key is complete the count is too.
  // Then cat blocks until its input is closed, which keeps the child alive until the stop.
  fake_node(
      "echo \"out: $*\"\n"
      "echo 'err: on standard error' >&2\n"
      "tr '\\0' '\\n' < /proc/$$/environ | grep -c '^LARKO_SHELL_KEY=' > \"$(dirname "
      "\"$0\")/entries\"\n"
      "printf '%s' \"$LARKO_SHELL_KEY\" > \"$(dirname \"$0\")/seen-key\"\n"
      "cat >/dev/null\n"
      "echo 'input closed'\n");
  // A key inherited from whoever started the shell must not reach the agent.
  ::setenv("LARKO_SHELL_KEY", "inherited", 1);
  // The inherited variable is set before this thread starts, because the shell's environment is
  // read while the agent is being started.
  std::thread supervisor([this] { run_supervisor(sidecar_, launch_, env_, env_.clock); });
  const auto seen = launch_.node.parent_path() / "seen-key";
  // The key is written without a newline, so 64 characters mean the whole key has arrived.
  bool started = eventually([&] { return testing::read_text(seen).size() == 64; });
  ::unsetenv("LARKO_SHELL_KEY");
  // Does not return on failure: the thread must still be joined, as destroying a joinable thread
  // ends the process.
  EXPECT_TRUE(started);
  EXPECT_EQ(sidecar_.generation(), 1u);

  sidecar_.stop();  // closes its input: it ends by itself
  // The loop returns only after the child is gone, so its last line is in the log by now.
  supervisor.join();
  EXPECT_EQ(testing::read_text(seen), launch_.shell_key);
  // One entry means our key replaced the inherited one; with two, which one counts would depend on
  // the reader.
  EXPECT_EQ(testing::read_text(launch_.node.parent_path() / "entries"), "1\n");
  EXPECT_EQ(log(), "out: " + (dir_ / "resources" / "agent" / "agent.mjs").string() + " --config " +
                       (dir_ / "till-1" / "agent.runtime.json").string() +
                       "\n"
                       "err: on standard error\n"
                       "input closed\n");
  // The key travels in the environment alone: it must not show up in the logged arguments here,
  // nor in the runtime file below.
  EXPECT_EQ(log().find(launch_.shell_key), std::string::npos);
  const std::string runtime = testing::read_text(launch_.runtime_file);
  EXPECT_NE(runtime.find("\"uiDist\""), std::string::npos);
  EXPECT_EQ(runtime.find(launch_.shell_key), std::string::npos);
}

}  // namespace
}  // namespace larko
