/*
 * Runs the start-up sequence against a fake window shell and a recorder for the other subsystems,
 * so no agent, updater or probe starts. The fixture points the settings at a temporary directory;
 * a test writes config.json there or leaves it out, calls start(), then compares the window calls,
 * the recorded steps and what the watcher and the command pipeline learned. Both records keep the
 * order of the calls, so comparing a whole list also catches a step that moved or was added.
 */
#include "shell/startup.h"

#include <gtest/gtest.h>

#include "shell/splash.h"
#include "shell/testing/fake_window_shell.h"
#include "testing/temp_dir.h"

namespace larko {
namespace {

using testing::FakeWindowShell;

/// Records the calls the start-up sequence makes into other subsystems.
class RecordingSteps : public StartupSteps {
 public:
  void sync_autostart(const Json&) override { calls.push_back("sync_autostart"); }
  std::expected<void, std::string> prepare_agent(const DeviceConfig& config,
                                                 const std::filesystem::path& resources) override {
    // Recorded before the error is returned, so a failing call is in the list too.
    calls.push_back("prepare_agent " + config.device + " " + resources.string());
    if (prepare_error) return std::unexpected(*prepare_error);
    return {};
  }
  std::expected<void, std::string> start_supervisor() override {
    calls.push_back("start_supervisor");
    return {};
  }
  void start_updater(const DeviceConfig&, const std::filesystem::path& log) override {
    calls.push_back("start_updater " + log.string());
  }
  void start_fallback_updater(const std::filesystem::path& log) override {
    calls.push_back("start_fallback_updater " + log.string());
  }
  std::expected<void, std::string> start_probe(const DeviceConfig&,
                                               const std::string& screen) override {
    calls.push_back("start_probe " + screen);
    return {};
  }
  std::vector<std::string> calls;
  std::optional<std::string> prepare_error;
};

class StartupTest : public ::testing::Test {
 protected:
  // A temporary HOME and LARKO_CONFIG keep the settings of the machine running the tests out of
  // it. No config.json is written here, so start() takes the missing-configuration path until a
  // test writes one.
  StartupTest() {
    env.set("HOME", (dir / "home").string());
    env.set("LARKO_CONFIG", (dir / "conf/config.json").string());
  }
  std::expected<void, std::string> start() {
    return run_startup(shell, commands, watcher, Machine{env, dir / "root"}, resources, steps);
  }
  /// One command for the till screen and one for the embedded pages, none
  /// of them guarded here.
  static CommandPipeline pipeline() {
    // Answers at once and without an error, so whether the reply says ok depends on the pipeline's
    // permission check alone.
    auto answer = [](const CommandCall&, Responder respond) { respond(Json(nullptr)); };
    return CommandPipeline({{"restart_app", CommandCaller::kTillScreen, false, answer},
                            {"setup_context", CommandCaller::kEmbeddedPages, false, answer}},
                           nullptr, nullptr);
  }
  /// Whether the page at `url` in window `label` may run `command`.
  static bool may_run(CommandPipeline& commands, std::string_view command, std::string label,
                      std::string url) {
    // The callback writes to this local and the parse follows directly, so the pipeline has to
    // answer before handle returns.
    std::string reply;
    // The name goes into the JSON as it is, so it must need no escaping: restart_app gives
    // {"id":1,"command":"restart_app"}.
    commands.handle(R"({"id":1,"command":")" + std::string(command) + R"("})",
                    PageCaller{std::move(label), std::move(url)},
                    [&](std::string text) { reply = std::move(text); });
    return parse_json(reply).value().at("ok").get<bool>();
  }
  testing::TempDir dir;
  MapEnvironment env;
  FakeWindowShell shell;
  CommandPipeline commands = pipeline();
  std::expected<std::filesystem::path, std::string> resources = std::filesystem::path("/opt/larko");
  // Declared before the watcher, because members are initialised in this order and the watcher's
  // initialiser uses it.
  Sidecar sidecar;
  NavigationWatcher watcher{sidecar};
  RecordingSteps steps;
};

TEST_F(StartupTest, MissingConfigurationShowsTheSetupPage) {
  ASSERT_TRUE(start());
  using Call = FakeWindowShell::Call;
  EXPECT_EQ(shell.calls(), (std::vector<Call>{{"set_title", "main", "Larko Till \u00b7 Set up"},
                                              {"maximize", "main", ""},
                                              {"evaluate_script", "main",
                                               "location.replace('setup.html')"}}));
  EXPECT_EQ(steps.calls, std::vector<std::string>{"start_fallback_updater " +
                                                  (dir / "conf/update.log").string()});
  // This path returns before set_service, so the watcher still has port 0.
  EXPECT_EQ(watcher.service().port, 0);
}

TEST_F(StartupTest, UnreadableConfigurationShowsTheMessageAndDetails) {
  // Valid JSON, but without the required port: the file counts as unreadable, not as missing.
  testing::write_text(dir / "conf/config.json", R"({"device":"t1"})");
  ASSERT_TRUE(start());
  EXPECT_EQ(shell.args_of("evaluate_script"),
            std::vector<std::string>{show_error_script(kUnreadableSettings,
                                                       "config: \"port\" is required")});
  // The title is first set after the unreadable case has returned.
  EXPECT_TRUE(shell.args_of("set_title").empty());
  EXPECT_EQ(steps.calls, std::vector<std::string>{"start_fallback_updater " +
                                                  (dir / "conf/update.log").string()});
}

TEST_F(StartupTest, LoadedConfigurationStartsTheTillInOrder) {
  // The file leaves out kiosk, which counts as on, so the window loses its decorations and goes
  // full screen. The role and the station make up the probe's path: kds, 7101 and bar become
  // /kds?agent=7101&stations=bar.
  testing::write_text(dir / "conf/config.json",
                      R"({"device":"shop-till1","port":7101,"role":"kds","screenStations":["bar"]})");
  ASSERT_TRUE(start());
  using Call = FakeWindowShell::Call;
  EXPECT_EQ(shell.calls(), (std::vector<Call>{{"set_title", "main", "Larko Till \u00b7 shop-till1"},
                                              {"set_decorations", "main", "false"},
                                              {"set_fullscreen", "main", "true"}}));
  const std::string device = (dir / "conf/shop-till1").string();
  EXPECT_EQ(steps.calls, (std::vector<std::string>{
                             "sync_autostart", "prepare_agent shop-till1 /opt/larko",
                             "start_supervisor", "start_updater " + device + "/update.log",
                             "start_probe /kds?agent=7101&stations=bar"}));
  // The recorder creates nothing on disk, so the directory can only come from run_startup itself.
  EXPECT_TRUE(std::filesystem::is_directory(device));
  EXPECT_EQ(watcher.service().port, 7101);
  // The till service's pages in the till window may run the till-screen
  // commands, and only those.
  EXPECT_TRUE(may_run(commands, "restart_app", "main", "http://127.0.0.1:7101/kds"));
  // Each refusal changes one thing about the granted call above: first the command, then the port,
  // then the window label.
  EXPECT_FALSE(may_run(commands, "setup_context", "main", "http://127.0.0.1:7101/kds"));
  EXPECT_FALSE(may_run(commands, "restart_app", "main", "http://127.0.0.1:7102/kds"));
  EXPECT_FALSE(may_run(commands, "restart_app", "customer", "http://127.0.0.1:7101/kds"));
}

TEST_F(StartupTest, WithoutAConfigurationNoPageMayRunTillScreenCommands) {
  ASSERT_TRUE(start());
  // Without a configuration the sequence returns before add_capability, so the pipeline has
  // nothing to grant this page.
  EXPECT_FALSE(commands.grants_any("main", "http://127.0.0.1:7101/"));
}

TEST_F(StartupTest, KioskOffKeepsTheWindowAsItIs) {
  testing::write_text(dir / "conf/config.json", R"({"device":"t","port":1,"kiosk":false})");
  ASSERT_TRUE(start());
  EXPECT_TRUE(shell.args_of("set_fullscreen").empty());
  EXPECT_TRUE(shell.args_of("set_decorations").empty());
}

TEST_F(StartupTest, FailingStepsEndTheSequence) {
  using Resources = std::expected<std::filesystem::path, std::string>;
  // One way to fail: `setup` changes the fresh objects or the disk just before the run, and
  // `error` is the exact text run_startup must return.
  struct Case {
    const char* what;
    std::function<void(FakeWindowShell&, RecordingSteps&, Resources&)> setup;
    std::string error;
  };
  // The last case puts a plain file at conf/t, where device "t" needs its directory, so
  // create_dir_all fails and the error names that path.
  const std::vector<Case> cases = {
      {"no main window", [](auto& shell, auto&, auto&) { (void)shell.window("main")->destroy(); },
       "main window"},
      {"title", [](auto& shell, auto&, auto&) { shell.fail("set_title", "no title"); }, "no title"},
      {"decorations", [](auto& shell, auto&, auto&) { shell.fail("set_decorations", "no wm"); },
       "no wm"},
      {"full screen", [](auto& shell, auto&, auto&) { shell.fail("set_fullscreen", "no wm"); },
       "no wm"},
      {"resource directory",
       [](auto&, auto&, auto& resources) { resources = std::unexpected(std::string("gone")); },
       "gone"},
      {"runtime file", [](auto&, auto& steps, auto&) { steps.prepare_error = "disk full"; },
       "disk full"},
      {"device directory",
       [this](auto&, auto&, auto&) { testing::write_text(dir / "conf/t", "a file in the way"); },
       (dir / "conf/t").string() + ": File exists"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Earlier cases leave a directory at conf/t, since it is made before the resources are looked
    // at. The last case could not write its file over it.
    std::filesystem::remove_all(dir / "conf");
    testing::write_text(dir / "conf/config.json", R"({"device":"t","port":7101})");
    // Set failures, a destroyed window and added capabilities would stay, so each case gets
    // objects of its own.
    FakeWindowShell fresh_shell;
    RecordingSteps fresh_steps;
    Sidecar fresh_sidecar;
    NavigationWatcher fresh_watcher{fresh_sidecar};
    CommandPipeline fresh_commands = pipeline();
    Resources fresh_resources = std::filesystem::path("/opt/larko");
    // Runs after conf has been emptied and config.json written; otherwise the file the last case
    // puts there would be removed again.
    c.setup(fresh_shell, fresh_steps, fresh_resources);
    auto started = run_startup(fresh_shell, fresh_commands, fresh_watcher,
                               Machine{env, dir / "root"}, fresh_resources, fresh_steps);
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error(), c.error);
    // All these failures come before the supervisor's turn, so the agent must not be started.
    // Earlier steps may have run: "disk full" leaves sync_autostart and prepare_agent in the list.
    for (const std::string& call : fresh_steps.calls) EXPECT_NE(call, "start_supervisor");
  }
}

TEST_F(StartupTest, MissingAndUnreadableFailTitleOnlyWhereItMatters) {
  // There is no config.json, so both runs below take the setup path, which uses these two
  // operations.
  shell.fail("maximize");
  shell.fail("evaluate_script");
  EXPECT_TRUE(start());  // maximising and the page change ignore their failures
  // The earlier failures stay set, but the title comes before them in the sequence and its error
  // is returned.
  shell.fail("set_title", "no title");
  EXPECT_EQ(start().error(), "no title");
}

}  // namespace
}  // namespace larko
