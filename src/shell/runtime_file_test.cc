/*
 * Checks the agent's runtime configuration and launch data against real files in a temporary
 * directory. The fixture supplies a valid till, and each fixture test changes the environment or
 * the configuration before building the result anew. The prefix stripping is a pure function and
 * is tested without the fixture.
 */
#include "shell/runtime_file.h"

#include <gtest/gtest.h>

#include "testing/temp_dir.h"

namespace larko {
namespace {

using testing::TempDir;

// Members are built in the order of their declaration: `machine_` takes `env_` and the directory's
// path, so both must stay above it. Tests set variables after `machine_` exists and rely on it
// seeing them.
class RuntimeFileTest : public ::testing::Test {
 protected:
  RuntimeFileTest() {
    env_.set("LARKO_CONFIG", (dir_ / "etc" / "config.json").string());
    config_.device = "till-1";
    config_.device_dir = dir_ / "till-1";
    config_.port = 7101;
    config_.object = Json{{"device", "till-1"},
                          {"port", 7101},
                          {"dataDir", (dir_ / "till-1" / "data").string()},
                          {"store", "s-42"}};
    // `prepare_agent` expects the device directory to exist, so it is made here; the test for an
    // unwritable directory points elsewhere.
    std::filesystem::create_directories(config_.device_dir);
  }

  // Builds the object from the present state of `config_` and `env_`, so call it after a test has
  // made its changes.
  Json runtime() { return runtime_object(config_, machine_, "/opt/larko", "/opt/larko/larko"); }

  TempDir dir_;
  MapEnvironment env_;
  Machine machine_{env_, dir_.path()};
  DeviceConfig config_;
};

TEST_F(RuntimeFileTest, CarriesTheConfigurationAndTheShellsMembers) {
  // Both members are planted with wrong values to show that the shell's own replace them instead
  // of only filling gaps.
  config_.object["uiDist"] = "/somewhere/else";
  config_.object["configFiles"] = "old";
  Json object = runtime();
  EXPECT_EQ(object["store"], "s-42");
  EXPECT_EQ(object["dataDir"], config_.object["dataDir"]);
  EXPECT_EQ(object["uiDist"], "/opt/larko/resources/pos");
  EXPECT_EQ(object["configFiles"], Json::array({(dir_ / "etc" / "config.json").string()}));
  EXPECT_EQ(object["fingerprint"],
            (Json{{"helper", "/opt/larko/larko"},
                  {"args", Json::array({"--fingerprint-helper", "auto", "till-1"})}}));
  EXPECT_EQ(object["face"], (Json{{"helper", "/opt/larko/larko"},
                                  {"args", Json::array({"--face-helper", "auto", "till-1"})}}));
  // Only the agent's copy changes.
  EXPECT_EQ(config_.object["uiDist"], "/somewhere/else");
}

TEST_F(RuntimeFileTest, ReaderSettingsComeFromTheVariableThenTheFile) {
  struct Case {
    const char* name;
    std::optional<std::string> variable;
    Json file_value;                     // null: absent
    std::optional<std::string> setting;  // nothing: no member
  };
  // Each row gives the variable, the file's value and the expected setting. With "mock" against
  // "off" the reader stays on, as the file is not consulted once the variable is set. "OFF" is
  // passed through as an ordinary setting because the comparison respects case, and the number 5
  // is treated like an absent member.
  const std::vector<Case> cases = {
      {"neither set", std::nullopt, nullptr, "auto"},
      {"file only", std::nullopt, "usb", "usb"},
      {"file off", std::nullopt, "off", std::nullopt},
      {"variable wins over off", "mock", "off", "mock"},
      {"variable off wins", "off", "usb", std::nullopt},
      {"variable set empty", "", "usb", ""},
      {"off compared exactly", "OFF", nullptr, "OFF"},
      {"file not a string", std::nullopt, 5, "auto"},
  };
  struct Reader {
    const char *variable, *member, *key, *flag;
  };
  for (const Reader& reader :
       {Reader{"LARKO_FINGERPRINT", "fingerprint_reader", "fingerprint", "--fingerprint-helper"},
        Reader{"LARKO_FACE", "face_reader", "face", "--face-helper"}}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(reader.key) + ": " + c.name);
      // Both sources are cleared before each row, since `env_` and `config_` are shared by the
      // whole loop and a value from the row before would decide the result.
      env_.unset(reader.variable);
      if (c.variable) env_.set(reader.variable, *c.variable);
      config_.object.erase(reader.member);
      if (!c.file_value.is_null()) config_.object[reader.member] = c.file_value;
      Json object = runtime();
      if (c.setting) {
        ASSERT_TRUE(object.contains(reader.key));
        EXPECT_EQ(object[reader.key]["args"], Json::array({reader.flag, *c.setting, "till-1"}));
      } else {
        // Holds only because the fixture's configuration has no member under this key; one from
        // the file would survive "off".
        EXPECT_FALSE(object.contains(reader.key));
      }
    }
    env_.unset(reader.variable);
  }
}

TEST_F(RuntimeFileTest, SwitchedOffKeepsAMemberOfTheSameNameFromTheFile) {
  env_.set("LARKO_FACE", "off");
  config_.object["face"] = "the file's own";
  // "off" skips the assignment and does not erase, so even a plain string where an object would
  // normally stand comes through.
  EXPECT_EQ(runtime()["face"], "the file's own");
}

TEST(PlainPathText, DropsOnlyAVerbatimDrivePrefix) {
  struct Case {
    const char *in, *out;
  };
  // `\\?\d:` is the shortest text that matches, with exactly six characters. `\\?\C` has five and
  // no colon, and `\\.\C:\x` has a dot where the question mark belongs; both come back unchanged,
  // as does the empty path.
  for (const Case& c : std::vector<Case>{
           {R"(\\?\C:\Program Files\Larko\larko.exe)", R"(C:\Program Files\Larko\larko.exe)"},
           {R"(\\?\d:)", R"(d:)"},
           {R"(\\?\UNC\server\share)", R"(\\?\UNC\server\share)"},
           {R"(\\?\C)", R"(\\?\C)"},
           {R"(\\.\C:\x)", R"(\\.\C:\x)"},
           {"/opt/larko/larko", "/opt/larko/larko"},
           {"", ""},
       }) {
    EXPECT_EQ(plain_path_text(c.in), c.out) << c.in;
  }
}

TEST_F(RuntimeFileTest, PrepareWritesTheFileAndGivesTheCommandLine) {
  testing::write_text(config_.device_dir / "agent.runtime.json", "an earlier file");
  // The resource directory and the executable's directory differ here, so the checks below show
  // which path is derived from which: `node` from the executable, `agent.mjs` from the resources.
  auto launch = prepare_agent(config_, machine_, "/opt/larko", "/usr/lib/larko/bin/larko");
  ASSERT_TRUE(launch) << launch.error();
  EXPECT_EQ(launch->node, "/usr/lib/larko/bin/node");
  EXPECT_EQ(launch->agent_program, "/opt/larko/resources/agent/agent.mjs");
  EXPECT_EQ(launch->runtime_file, config_.device_dir / "agent.runtime.json");
  EXPECT_EQ(launch->log, config_.device_dir / "agent.log");
  ASSERT_EQ(launch->shell_key.size(), 64u);
  EXPECT_EQ(launch->shell_key.find_first_not_of("0123456789abcdef"), std::string::npos);

  const std::string text = testing::read_text(launch->runtime_file);
  auto parsed = parse_json(text);
  ASSERT_TRUE(parsed) << text;
  // Comparing the whole parsed file with a fresh object also proves that nothing of the earlier
  // text is left.
  EXPECT_EQ(*parsed, runtime_object(config_, machine_, "/opt/larko", "/usr/lib/larko/bin/larko"));
  EXPECT_TRUE(text.starts_with("{\n  \"configFiles\": [")) << text;  // sorted, two spaces
  EXPECT_EQ(text.find(launch->shell_key), std::string::npos);

  auto again = prepare_agent(config_, machine_, "/opt/larko", "/usr/lib/larko/bin/larko");
  ASSERT_TRUE(again);
  EXPECT_NE(again->shell_key, launch->shell_key);  // a new key at every start
}

TEST_F(RuntimeFileTest, ExecutableWithoutDirectoryNeverSearchesThePath) {
  // "larko" has an empty parent path, which would leave a bare "node"; the expected "./node" ties
  // it to the current directory.
  auto launch = prepare_agent(config_, machine_, "/opt/larko", "larko");
  ASSERT_TRUE(launch);
  EXPECT_EQ(launch->node, "./node");
}

TEST_F(RuntimeFileTest, UnwritableDeviceDirectoryIsAnError) {
  // The fixture created only "till-1", so this directory does not exist and the write fails.
  config_.device_dir = dir_ / "missing";
  auto launch = prepare_agent(config_, machine_, "/opt/larko", "/opt/larko/larko");
  ASSERT_FALSE(launch);
  EXPECT_EQ(launch.error(),
            (dir_ / "missing" / "agent.runtime.json").string() + ": No such file or directory");
}

}  // namespace
}  // namespace larko
