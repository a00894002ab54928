/*
 * Runs setup and reset against real files under a temporary directory that serves as both home and
 * system root, with variables from a map instead of the process environment. The save tests
 * compare exact messages and file text, then check what is left on disk. The reset tests run with
 * no agent child, so stopping returns at once, and they read the moved files back to show that
 * their content survived. Tests that need an unwritable directory skip themselves where one cannot
 * be made.
 */
#include "shell/setup_commands.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "build_info.h"
#include "testing/temp_dir.h"

namespace larko {
namespace {

using testing::read_text;
using testing::write_text;

// Starts each test with nothing on disk: HOME points at a directory that does not exist yet, so a
// test can tell from its absence that nothing was written.
class SetupCommandsTest : public ::testing::Test {
 protected:
  SetupCommandsTest() {
    env.set("HOME", (dir / "home").string());
    env.set("HOSTNAME", "Front Counter");
  }
  // Built anew at each call, so a variable a test sets beforehand is seen.
  Machine machine() const { return Machine{env, dir / "root"}; }
  // Where the configuration lands as long as LARKO_CONFIG is unset and there is no system file
  // under root/etc/larko.
  std::filesystem::path user_config() const { return dir / "home/.config/larko/config.json"; }

  testing::TempDir dir;
  MapEnvironment env;
};

TEST_F(SetupCommandsTest, ContextNamesTheFileAndTheHost) {
  Json context = setup_context(machine());
  EXPECT_EQ(context, (Json{{"config_path", user_config().string()},
                           {"default_cloud", build::kDefaultCloud},
                           {"host", "Front Counter"},
                           {"platform", "linux"},
                           {"version", build::kVersion}}));
}

// The cases go down the order of sources. An empty variable counts as unset, while a hostname file
// holding only a line break counts as an answer, so the name is empty and not "till".
TEST_F(SetupCommandsTest, HostNameComesFromTheFirstSource) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> vars;
    std::optional<std::string> hostname_file;
    std::string host;
  };
  for (const Case& c : std::vector<Case>{
           {{{"COMPUTERNAME", "PC-1"}, {"HOSTNAME", "h"}}, "file", "PC-1"},
           {{{"COMPUTERNAME", ""}, {"HOSTNAME", "h"}}, "file", "h"},
           {{{"HOSTNAME", ""}}, "  shop-pc \n", "shop-pc"},
           {{}, "\n", ""},
           {{}, std::nullopt, "till"},
       }) {
    MapEnvironment vars;
    for (const auto& [name, value] : c.vars) vars.set(name, value);
    // Clears the previous case's hostname file; the last case depends on there being none.
    std::filesystem::remove_all(dir / "root");
    if (c.hostname_file) write_text(dir / "root/etc/hostname", *c.hostname_file);
    EXPECT_EQ(setup_context(Machine{vars, dir / "root"})["host"], c.host);
  }
}

TEST_F(SetupCommandsTest, SaveRefusesBadConfigurationsAndWritesNothing) {
  // Each case but the last changes one field of this valid configuration, so the message can only
  // come from that field.
  const Json good = {{"device", "s004-till1"}, {"role", "till"}, {"port", 7101}, {"store", "s004"}};
  auto with = [&](const char* key, Json value) {
    Json config = good;
    config[key] = std::move(value);
    return config;
  };
  auto without = [&](const char* key) {
    Json config = good;
    config.erase(key);
    return config;
  };
  struct Case {
    Json config;
    std::string message;
  };
  // The checks run in the order role, device, then port and store, so an array, which has no
  // members, fails on the role. A value of the wrong type is reported like a missing one, with
  // nothing after the message. 65536 is the first port out of range.
  const std::vector<Case> cases = {
      {with("role", "Till"), "unknown device type Till"},
      {with("role", 3), "unknown device type "},
      {without("role"), "unknown device type "},
      {with("device", "front till"), "bad device name front till"},
      {with("device", "till.1"), "bad device name till.1"},
      {with("device", "caf\u00e9"), "bad device name caf\u00e9"},
      {with("device", ""), "bad device name "},
      {with("device", 5), "bad device name "},
      {without("store"), "config needs a port and a store"},
      {with("store", 4), "config needs a port and a store"},
      {with("port", "7101"), "config needs a port and a store"},
      {with("port", -1), "config needs a port and a store"},
      {with("port", 7101.5), "config needs a port and a store"},
      {with("port", 65536), "config needs a port and a store"},
      {without("port"), "config needs a port and a store"},
      {Json::array(), "unknown device type "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.config.dump());
    auto saved = setup_save(machine(), c.config);
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error(), c.message);
    // Even the directory must be missing: a refusal comes before anything is created.
    EXPECT_FALSE(std::filesystem::exists(user_config().parent_path()));
  }
}

TEST_F(SetupCommandsTest, SaveAcceptsEveryRoleAndWritesTheObjectAsSent) {
  for (const char* role : {"till", "kds", "board", "handheld", "server"}) {
    SCOPED_TRACE(role);
    // Without this the second role would be refused, because the first one's file is still there.
    std::filesystem::remove_all(dir / "home");
    Json config = {{"role", role},  {"device", "Shop_1-a"}, {"port", 7101},
                   {"store", "pending"}, {"zeta", {{"b", 1}, {"a", nullptr}}}};
    ASSERT_TRUE(setup_save(machine(), config));
    // Keys come out sorted, whatever order they were given in. The member setup knows nothing
    // about, zeta, is kept along with its null, and no line break follows the last brace.
    EXPECT_EQ(read_text(user_config()),
              "{\n  \"device\": \"Shop_1-a\",\n  \"port\": 7101,\n  \"role\": \"" + std::string(role) +
                  "\",\n  \"store\": \"pending\",\n  \"zeta\": {\n    \"a\": null,\n    \"b\": 1\n  }\n}");
  }
}

TEST_F(SetupCommandsTest, SaveRefusesASetUpDevice) {
  const Json config = {{"device", "t1"}, {"role", "till"}, {"port", 7101}, {"store", "s"}};
  write_text(dir / "root/etc/larko/config.json", "{}");  // the system file is the path now
  EXPECT_EQ(setup_save(machine(), config).error(), "this device is already set up (reset it first)");
  // With the system file gone the path is the one under HOME again, so the next save succeeds and
  // the one after it meets the file just written.
  std::filesystem::remove_all(dir / "root");
  ASSERT_TRUE(setup_save(machine(), config));
  EXPECT_EQ(setup_save(machine(), config).error(), "this device is already set up (reset it first)");
}

TEST_F(SetupCommandsTest, SaveFailuresNameThePlaceAndLeaveNoHalfFile) {
  const Json config = {{"device", "t1"}, {"role", "till"}, {"port", 7101}, {"store", "s"}};
  // A file where the configuration directory should be.
  write_text(dir / "home/.config/larko", "in the way");
  // The path runs through a plain file, so the check for an existing configuration finds none and
  // the save goes on to fail at creating the directory. The message names that directory and does
  // not claim the device is set up.
  auto saved = setup_save(machine(), config);
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error(), (dir / "home/.config/larko").string() + ": File exists");

  // A directory that cannot be written.
  std::filesystem::remove(dir / "home/.config/larko");
  std::filesystem::create_directories(dir / "home/.config/larko");
  testing::ReadOnlyDir read_only(dir / "home/.config/larko");
  if (!read_only.ok()) GTEST_SKIP() << "no way to make a directory read-only here";
  saved = setup_save(machine(), config);
  ASSERT_FALSE(saved);
  // Only the start is compared, since the reason after it depends on how the directory was made
  // read-only; the size check makes sure there is a reason.
  const std::string prefix = user_config().string() + ": ";
  EXPECT_EQ(saved.error().substr(0, prefix.size()), prefix);
  EXPECT_GT(saved.error().size(), prefix.size());
  EXPECT_TRUE(std::filesystem::is_empty(dir / "home/.config/larko"));
}

// Stand-ins for NFS and FUSE mounts (EINVAL) and older kernels (ENOSYS),
// which have no no-replace rename.
int rename_refused_by_file_system(const std::filesystem::path&, const std::filesystem::path&) {
  // The error code is the return value; errno is not used.
  return EINVAL;
}
int rename_missing_from_kernel(const std::filesystem::path&, const std::filesystem::path&) {
  return ENOSYS;
}

TEST_F(SetupCommandsTest, ResetMovesFileAndDeviceDirectoryAside) {
  const std::filesystem::path data_root = dir / "home/.local/share/larko";
  const std::filesystem::path conf_dir = dir / "home/.config/larko";
  struct Way {
    const char* name;
    NoReplaceRename rename;
  };
  // The outcome must be the same whether the kernel's rename works or move_no_replace has to
  // manage without it.
  for (const Way& way : {Way{"kernel", kernel_rename_no_replace},
                         Way{"EINVAL fallback", rename_refused_by_file_system},
                         Way{"ENOSYS fallback", rename_missing_from_kernel}}) {
    SCOPED_TRACE(way.name);
    std::filesystem::remove_all(dir / "home");
    write_text(user_config(), R"({"device":"t1","port":7101})");
    write_text(data_root / "t1/data/orders.json", "[1]");
    Sidecar sidecar;
    // The fixed time makes the stamped names predictable and lets the second reset below collide
    // with the first.
    ASSERT_TRUE(reset_device(machine(), sidecar, 1700000000, way.rename));
    EXPECT_TRUE(sidecar.stopping());
    EXPECT_FALSE(std::filesystem::exists(user_config()));
    EXPECT_FALSE(std::filesystem::exists(data_root / "t1"));
    EXPECT_EQ(read_text(conf_dir / "config.reset-1700000000.json"), R"({"device":"t1","port":7101})");
    EXPECT_EQ(read_text(data_root / "t1.reset-1700000000/data/orders.json"), "[1]");

    // A second reset in the same second never replaces the first one's files.
    write_text(user_config(), R"({"device":"t1","port":7102})");
    // Different content from the first round, so a replaced or mixed-up file would show.
    write_text(data_root / "t1/data/orders.json", "[2]");
    ASSERT_TRUE(reset_device(machine(), sidecar, 1700000000, way.rename));
    EXPECT_EQ(read_text(conf_dir / "config.reset-1700000000.json"), R"({"device":"t1","port":7101})");
    EXPECT_EQ(read_text(conf_dir / "config.reset-1700000000-2.json"), R"({"device":"t1","port":7102})");
    EXPECT_EQ(read_text(data_root / "t1.reset-1700000000/data/orders.json"), "[1]");
    EXPECT_FALSE(std::filesystem::exists(data_root / "t1"));
    // The second device directory went to a name of its own.
    std::vector<std::string> second;
    // Looks the directory up by exclusion, because its number lands before the last dot:
    // t1-2.reset-1700000000, not t1.reset-1700000000-2.
    for (const auto& entry : std::filesystem::directory_iterator(data_root)) {
      if (entry.path().filename() != "t1.reset-1700000000")
        second.push_back(read_text(entry.path() / "data/orders.json"));
    }
    // Exactly one other directory, holding the second round's orders.
    EXPECT_EQ(second, std::vector<std::string>{"[2]"});
  }
}

// A device that was never set up resets successfully, and not even the home directory is created.
TEST_F(SetupCommandsTest, ResetWithoutConfigurationMovesNothing) {
  Sidecar sidecar;
  ASSERT_TRUE(reset_device(machine(), sidecar, 5));
  EXPECT_FALSE(std::filesystem::exists(dir / "home"));
}

// A file that does not parse names no device, so only the file moves, byte for byte. This is the
// way out for a device whose settings cannot be read.
TEST_F(SetupCommandsTest, ResetOfAnUnreadableFileStillMovesIt) {
  write_text(user_config(), "{broken");
  Sidecar sidecar;
  ASSERT_TRUE(reset_device(machine(), sidecar, 7));
  EXPECT_EQ(read_text(dir / "home/.config/larko/config.reset-7.json"), "{broken");
}

TEST_F(SetupCommandsTest, ResetFailsWhenTheFileCannotMove) {
  write_text(dir / "confdir/config.json", R"({"device":"t1","port":1})");
  // Puts the configuration in a directory of its own, which can be made read-only without touching
  // the rest of the home.
  env.set("LARKO_CONFIG", (dir / "confdir/config.json").string());
  testing::ReadOnlyDir read_only(dir / "confdir");
  if (!read_only.ok()) GTEST_SKIP() << "no way to make a directory read-only here";
  Sidecar sidecar;
  auto reset = reset_device(machine(), sidecar, 9);
  ASSERT_FALSE(reset);
  const std::string prefix = (dir / "confdir/config.json").string() + ": ";
  EXPECT_EQ(reset.error().substr(0, prefix.size()), prefix);
  EXPECT_TRUE(std::filesystem::exists(dir / "confdir/config.json"));
  // The agent is stopped before the move is tried, so it stays stopped although the reset failed.
  EXPECT_TRUE(sidecar.stopping());
}

}  // namespace
}  // namespace larko
