#include "shell/relaunch.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "shell/testing/fake_window_shell.h"

namespace larko {
namespace {

/// Records what would be started; fails the starters named in `failing`.
struct FakeSpawner {
  std::vector<SpawnOptions> started;
  std::vector<std::string> failing;
  Spawner get() {
    return [this](const SpawnOptions& options) -> std::expected<Child, std::string> {
      started.push_back(options);
      if (std::find(failing.begin(), failing.end(), options.program) != failing.end())
        return std::unexpected(std::string("No such file or directory"));
      SpawnOptions harmless;
      harmless.program = "true";
      return spawn(harmless);
    };
  }
};

TEST(Relaunch, ScriptWaitsForThisProcessThenRunsTheExecutable) {
  EXPECT_EQ(relaunch_script(4242),
            "while kill -0 4242 2>/dev/null; do sleep 0.2; done; sleep 0.5; exec \"$0\"");
}

TEST(Relaunch, FallsBackFromSetsidToEnvToOwnRestart) {
  struct Case {
    std::vector<std::string> failing;
    std::vector<std::string> tried;
    std::string ending;  // the last call on the window shell
  };
  for (const Case& c : std::vector<Case>{
           {{}, {"setsid"}, "exit"},
           {{"setsid"}, {"setsid", "env"}, "exit"},
           {{"setsid", "env"}, {"setsid", "env"}, "restart"},
       }) {
    testing::FakeWindowShell shell;
    FakeSpawner spawner{{}, c.failing};
    MapEnvironment env;
    relaunch(shell, env, spawner.get(), "/opt/larko/larko");
    std::vector<std::string> tried;
    for (const SpawnOptions& options : spawner.started) {
      tried.push_back(options.program);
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
    relaunch(shell, env, spawner.get(), c.executable);
    if (c.started) {
      ASSERT_EQ(spawner.started.size(), 1u);
      EXPECT_EQ(spawner.started[0].args.back(), *c.started);
    } else {
      EXPECT_TRUE(spawner.started.empty());
      EXPECT_EQ(shell.calls().back().op, "restart");
    }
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
