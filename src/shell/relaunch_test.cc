/*
 * Checks how a relaunch picks its program and its starter, and then runs the watch script for
 * real. The decision tests call relaunch with a fake window shell, a recording spawner, an
 * in-memory environment and a keeper channel, then compare what was started with the last call the
 * window shell received. A pipe plays the keeper's channel, so the request is read back just as it
 * was written. The script test uses no fakes: small shell files stand in for the new and the
 * previous version, and a marker file shows whether the fallback ran.
 */
#include "shell/relaunch.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "shell/testing/fake_window_shell.h"
#include "testing/temp_dir.h"

namespace larko {
namespace {

/// Records what would be started; fails the starters named in `failing`.
struct FakeSpawner {
  // Holds failed attempts too, because the options are recorded before the failure is decided; the
  // tests read the order of the starters from it.
  std::vector<SpawnOptions> started;
  std::vector<std::string> failing;
  Spawner get() {
    // The returned function points back at this object, so the FakeSpawner must outlive it.
    return [this](const SpawnOptions& options) -> std::expected<Child, std::string> {
      started.push_back(options);
      if (std::find(failing.begin(), failing.end(), options.program) != failing.end())
        return std::unexpected(std::string("No such file or directory"));
      // A success has to return a real Child, so a short-lived process that does nothing is
      // started in place of the requested program.
      SpawnOptions harmless;
      harmless.program = "true";
      return spawn(harmless);
    };
  }
};

TEST(Relaunch, ScriptWaitsForThisProcessThenRunsTheExecutable) {
  // Only the pid is pasted into the script text. The path arrives as "$0", so spaces or quotes in
  // it cannot change the commands.
  EXPECT_EQ(relaunch_script(4242),
            "while kill -0 4242 2>/dev/null; do sleep 0.2; done; sleep 0.5; exec \"$0\"");
}

TEST(Relaunch, FallsBackFromSetsidToEnvToOwnRestart) {
  struct Case {
    std::vector<std::string> failing;
    std::vector<std::string> tried;
    std::string ending;  // the last call on the window shell
  };
  // In the second row setsid fails and env succeeds, so both are recorded and the shell exits. In
  // the third both fail, the loop over the starters runs out, and only then does the application
  // restart itself.
  for (const Case& c : std::vector<Case>{
           {{}, {"setsid"}, "exit"},
           {{"setsid"}, {"setsid", "env"}, "exit"},
           {{"setsid", "env"}, {"setsid", "env"}, "restart"},
       }) {
    testing::FakeWindowShell shell;
    FakeSpawner spawner{{}, c.failing};
    MapEnvironment env;
    KeeperChannel no_keeper;
    relaunch(shell, env, spawner.get(), no_keeper, "/opt/larko/larko");
    std::vector<std::string> tried;
    for (const SpawnOptions& options : spawner.started) {
      tried.push_back(options.program);
      // relaunch runs inside the test process, so the pid the script waits for is the test's own.
      EXPECT_EQ(options.args, (std::vector<std::string>{"sh", "-c", relaunch_script(::getpid()),
                                                        "/opt/larko/larko"}));
      EXPECT_EQ(options.in.kind, Stdio::Kind::kNull);
      EXPECT_EQ(options.out.kind, Stdio::Kind::kNull);
      EXPECT_EQ(options.err.kind, Stdio::Kind::kNull);
    }
    EXPECT_EQ(tried, c.tried);
    ASSERT_FALSE(shell.calls().empty());
    EXPECT_EQ(shell.calls().back().op, c.ending);
    if (c.ending == "exit") {
      EXPECT_EQ(shell.exit_status(), 0);
    }
  }
}

TEST(Relaunch, ChoosesTheApplicationImageWhenSet) {
  struct Case {
    std::optional<std::string> appimage;
    std::optional<std::string> executable;
    std::optional<std::string> started;  // nothing: own restart
  };
  // An empty APPIMAGE counts as unset, so the second row falls through to the executable just as
  // the third does. With neither, relaunch restarts before it tries a starter.
  for (const Case& c : std::vector<Case>{
           {"/home/till/Larko.AppImage", "/tmp/.mount/larko", "/home/till/Larko.AppImage"},
           {"", "/usr/lib/larko/larko", "/usr/lib/larko/larko"},
           {std::nullopt, "/usr/lib/larko/larko", "/usr/lib/larko/larko"},
           {std::nullopt, std::nullopt, std::nullopt},
       }) {
    testing::FakeWindowShell shell;
    FakeSpawner spawner;
    MapEnvironment env;
    if (c.appimage) env.set("APPIMAGE", *c.appimage);
    KeeperChannel no_keeper;
    relaunch(shell, env, spawner.get(), no_keeper, c.executable);
    if (c.started) {
      ASSERT_EQ(spawner.started.size(), 1u);
      // Without a watch the program is the last argument; with one, the fallback would be.
      EXPECT_EQ(spawner.started[0].args.back(), *c.started);
    } else {
      EXPECT_TRUE(spawner.started.empty());
      EXPECT_EQ(shell.calls().back().op, "restart");
    }
  }
}

/// Both ends of a keeper's channel: what the shell writes, and what the
/// keeper reads.
struct KeeperPipe {
  UniqueFd keeper_end;
  KeeperChannel shell_end;
};

KeeperPipe keeper_pipe() {
  int ends[2];
  // Non-blocking, so that reading a pipe that holds no request returns at once instead of waiting
  // while its write end is open.
  if (::pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0) ADD_FAILURE() << "pipe2";
  return {UniqueFd(ends[0]), KeeperChannel{UniqueFd(ends[1])}};
}

TEST(Relaunch, UnderAKeeperTheKeeperIsAskedAndNothingIsStarted) {
  const RelaunchWatch watch{"/var/updates/confirmed", "/home/till/Larko.AppImage.previous"};
  for (const std::optional<RelaunchWatch>& asked :
       {std::optional<RelaunchWatch>(), std::optional(watch)}) {
    auto [keeper_end, keeper] = keeper_pipe();
    testing::FakeWindowShell shell;
    FakeSpawner spawner;
    MapEnvironment env;
    env.set("APPIMAGE", "/home/till/Larko.AppImage");
    relaunch(shell, env, spawner.get(), keeper, "/tmp/.mount/larko", asked);
    EXPECT_TRUE(spawner.started.empty());
    ASSERT_FALSE(shell.calls().empty());
    EXPECT_EQ(shell.calls().back().op, "exit");
    EXPECT_EQ(shell.exit_status(), 0);
    EXPECT_EQ(read_relaunch_request(keeper_end.get()).value(),
              (RelaunchRequest{"/home/till/Larko.AppImage", asked}));
  }
  // A keeper that cannot be asked (a path it cannot be told): the script.
  auto [keeper_end, keeper] = keeper_pipe();
  testing::FakeWindowShell shell;
  FakeSpawner spawner;
  MapEnvironment env;
  // The line break makes the keeper's ask fail. APPIMAGE is unset here, since it would otherwise
  // replace this path and the ask would go through.
  relaunch(shell, env, spawner.get(), keeper, "/opt/lar\nko");
  ASSERT_EQ(spawner.started.size(), 1u);
  EXPECT_EQ(spawner.started[0].program, "setsid");
  EXPECT_EQ(shell.calls().back().op, "exit");
  EXPECT_EQ(read_relaunch_request(keeper_end.get()).value(), std::nullopt);
}

// The watch script for real: a new version that ends before it confirms
// has the previous image started instead; one that confirms is left alone,
// whether it goes on running or ends later.
TEST(Relaunch, WatchStartsThePreviousImageOnlyWhenTheNewOneEndsUnconfirmed) {
  struct Case {
    const char* name;
    std::string new_image;  // the body of the new version's stand-in
    bool fallback_runs;
  };
  // In the second case the script still finds the process running at about 0 and 0.5 s; at about 1
  // s it sees it ended, finds no confirmation and starts the fallback.
  const Case cases[] = {
      {"ends at once", "exit 1", true},
      {"crashes after a while", "sleep 0.7; kill -SEGV $$", true},
      {"confirms and runs on", "echo 1 > \"$CONFIRMED\"; sleep 30", false},
      {"confirms, then ends", "echo 1 > \"$CONFIRMED\"; sleep 0.7; exit 0", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    larko::testing::TempDir dir;
    const auto confirmed = dir / "confirmed", fallback_ran = dir / "fallback-ran";
    larko::testing::write_text(dir / "new", "#!/bin/sh\n" + c.new_image + "\n");
    larko::testing::write_text(dir / "previous",
                               "#!/bin/sh\necho 1 > '" + fallback_ran.string() + "'\n");
    // The script runs both files directly by path, so they need the execute permission.
    std::filesystem::permissions(dir / "new", std::filesystem::perms::owner_all);
    std::filesystem::permissions(dir / "previous", std::filesystem::perms::owner_all);

    // A process that has ended already stands for the old shell.
    SpawnOptions gone;
    gone.program = "true";
    auto ended = spawn(gone);
    ASSERT_TRUE(ended);
    const pid_t old_pid = ended->pid();
    // Reaps the process. Left as a zombie it would still answer kill -0, and the script would wait
    // for it until the deadline.
    ended->wait();

    SpawnOptions options;
    options.program = "setsid";  // its own session and process group, ended by group below
    // After the script text, the arguments become "$0" (the new version), "$1" (the confirmation
    // file) and "$2" (the previous version).
    options.args = {"sh",
                    "-c",
                    relaunch_watch_script(old_pid),
                    (dir / "new").string(),
                    confirmed.string(),
                    (dir / "previous").string()};
    options.env = std::vector<std::string>{"PATH=/usr/bin:/bin", "CONFIRMED=" + confirmed.string()};
    options.in = options.out = options.err = Stdio::null();
    auto watch = spawn(options);
    ASSERT_TRUE(watch);
    // The script ends once it is done: right after the confirmation, or
    // after it started the fallback.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    std::optional<int> status;
    // The loop tests whether there is a status, not its value, so an exit code of 0 ends it as
    // well.
    while (!(status = watch->try_wait()) && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ::killpg(watch->pid(), SIGKILL);
    ASSERT_TRUE(status) << "the watch did not end";
    // The script execs the fallback, which keeps its pid. The awaited end is therefore the
    // fallback's own, and its file is already written when this looks.
    EXPECT_EQ(std::filesystem::exists(fallback_ran), c.fallback_runs);
  }
}

TEST(Relaunch, RunningExecutableDropsTheDeletedEnding) {
  // The test binary itself is running and present.
  auto path = running_executable();
  ASSERT_TRUE(path);
  EXPECT_TRUE(std::filesystem::exists(*path));
  EXPECT_FALSE(path->ends_with(" (deleted)"));
}

}  // namespace
}  // namespace larko
