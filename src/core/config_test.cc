/*
 * Checks the configuration lookup, the content rules of load_config and the log path, against real
 * files in a temporary folder and an environment held in a map. Most tests walk a table of cases,
 * put the files and variables in place, load and compare the outcome or its message. Cases of one
 * table share the fixture's folder, so those that could disturb each other clear it first.
 * SCOPED_TRACE names the case in any failure.
 */
#include "core/config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "core/xdg.h"
#include "testing/temp_dir.h"

namespace larko {
namespace {

using testing::write_text;

// Each test gets its own temporary folder, with "home" as the user's home and "root" standing in
// for "/". The system file is thus looked up at root/etc/larko/config.json, and the computer's own
// /etc plays no part.
class ConfigTest : public ::testing::Test {
 protected:
  ConfigTest() { env.set("HOME", (dir / "home").string()); }

  // Built anew at each call, so that a test can change `env` between two loads and have the second
  // one see it.
  Machine machine() const { return Machine{env, dir / "root"}; }
  std::filesystem::path user_config() const { return dir / "home/.config/larko/config.json"; }
  std::filesystem::path etc_config() const { return dir / "root/etc/larko/config.json"; }

  testing::TempDir dir;
  MapEnvironment env;
};

// Checks the config path and the data root together, since the second depends on how the first was
// found.
TEST_F(ConfigTest, LocationsFollowTheLookupOrder) {
  const std::string base = dir.path().string();
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, std::string>> vars;  // "-" unsets
    bool etc_file;
    bool etc_dir_only;
    std::string config;
    std::string root;
  };
  // Traced for the empty LARKO_CONFIG: the variable is set, so its empty value is the path even
  // though a system file exists. That path is not under /etc and has no parent, which makes the
  // data root ".".
  const std::vector<Case> cases = {
      {"per-user file by default", {}, false, false, base + "/home/.config/larko/config.json",
       base + "/home/.local/share/larko"},
      {"empty /etc/larko changes nothing", {}, false, true,
       base + "/home/.config/larko/config.json", base + "/home/.local/share/larko"},
      {"system file wins over per-user", {}, true, false, base + "/root/etc/larko/config.json",
       base + "/root/var/lib/larko"},
      {"LARKO_CONFIG wins over the system file", {{"LARKO_CONFIG", "/srv/till/config.json"}}, true,
       false, "/srv/till/config.json", "/srv/till"},
      {"LARKO_CONFIG pointing into /etc", {{"LARKO_CONFIG", base + "/root/etc/x/c.json"}}, false,
       false, base + "/root/etc/x/c.json", base + "/root/var/lib/larko"},
      {"LARKO_CONFIG empty is used as it is", {{"LARKO_CONFIG", ""}}, true, false, "", "."},
      {"LARKO_CONFIG without a directory", {{"LARKO_CONFIG", "config.json"}}, false, false,
       "config.json", "."},
      {"LARKO_CONFIG not UTF-8 counts as unset", {{"LARKO_CONFIG", "/srv/\xff.json"}}, false, false,
       base + "/home/.config/larko/config.json", base + "/home/.local/share/larko"},
      {"XDG homes", {{"XDG_CONFIG_HOME", "/x/conf"}, {"XDG_DATA_HOME", "/x/data"}}, false, false,
       "/x/conf/larko/config.json", "/x/data/larko"},
      {"empty XDG homes fall back to HOME", {{"XDG_CONFIG_HOME", ""}, {"XDG_DATA_HOME", ""}}, false,
       false, base + "/home/.config/larko/config.json", base + "/home/.local/share/larko"},
      {"no home folder: no per-user location", {{"HOME", "-"}}, false, false, "", ""},
      {"no home folder, system file", {{"HOME", "-"}}, true, false,
       base + "/root/etc/larko/config.json", base + "/root/var/lib/larko"},
      {"/etc compared by components", {{"LARKO_CONFIG", base + "/root/etcetera/c.json"}}, false,
       false, base + "/root/etcetera/c.json", base + "/root/etcetera"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testing::TempDir scratch;  // fresh root for each case
    // A new map for each case keeps one case's variables out of the next; the fixture's `env` is
    // not used here.
    MapEnvironment vars{{"HOME", base + "/home"}};
    for (const auto& [name, value] : c.vars) {
      if (value == "-")
        vars.unset(name);
      else
        vars.set(name, value);
    }
    // A system file left by an earlier case would win over the per-user file in the next one.
    std::filesystem::remove_all(dir / "root");
    if (c.etc_file) write_text(etc_config(), "{}");
    if (c.etc_dir_only) std::filesystem::create_directories(dir / "root/etc/larko");
    Machine m{vars, dir / "root"};
    EXPECT_EQ(config_path(m).string(), c.config);
    EXPECT_EQ(data_root(m, config_path(m)).string(), c.root);
  }
}

TEST_F(ConfigTest, WithoutHomeTheAccountsHomeServesAndWithoutEitherNothingLoads) {
  env.unset("HOME");
  env.set_account_home((dir / "account").string());
  // This is the default place under the account's home, reached only because HOME is unset.
  write_text(dir / "account/.config/larko/config.json", R"({"device":"t1","port":7101})");
  auto loaded = std::get<DeviceConfig>(load_config(machine()));
  EXPECT_EQ(loaded.device_dir, dir / "account/.local/share/larko/t1");

  // With neither home the config path is empty, and that counts as a missing file, not as an
  // unreadable one.
  env.set_account_home(std::nullopt);
  EXPECT_TRUE(std::holds_alternative<ConfigMissing>(load_config(machine())));
  // A configuration found through XDG_CONFIG_HOME still has no data home to
  // keep the device's files in.
  env.set("XDG_CONFIG_HOME", (dir / "account/.config").string());
  // The file is found and its fields are valid, so the load gets as far as the data root and fails
  // there.
  auto outcome = load_config(machine());
  ASSERT_TRUE(std::holds_alternative<ConfigUnreadable>(outcome));
  EXPECT_EQ(std::get<ConfigUnreadable>(outcome).message, kNoHomeFolder);
}

// Both files are valid and differ in `device`, so the name shows which one was read; the device
// folder must move to the system data root with it.
TEST_F(ConfigTest, SystemFileHidesThePerUserFile) {
  write_text(user_config(), R"({"device":"user","port":1})");
  write_text(etc_config(), R"({"device":"shop","port":7101})");
  auto loaded = std::get<DeviceConfig>(load_config(machine()));
  EXPECT_EQ(loaded.device, "shop");
  EXPECT_EQ(loaded.device_dir, dir / "root/var/lib/larko/shop");
}

TEST_F(ConfigTest, NoFileIsMissing) {
  // The folder alone must not count as a system configuration.
  std::filesystem::create_directories(dir / "root/etc/larko");
  EXPECT_TRUE(std::holds_alternative<ConfigMissing>(load_config(machine())));
  env.set("LARKO_CONFIG", (dir / "nowhere/config.json").string());
  EXPECT_TRUE(std::holds_alternative<ConfigMissing>(load_config(machine())));
}

// A message is compared whole, so a changed wording fails here too.
TEST_F(ConfigTest, ContentRulesAndMessages) {
  const std::string port_msg = "config: \"port\" is required";
  const std::string device_msg = "config: \"device\" is required";
  struct Case {
    const char* content;
    std::string message;  // empty: loads
  };
  // The edges of the port are 65535, which loads, and 65536, which does not. 7.1e3 equals 7100 but
  // is parsed as a float, and so is 18446744073709551616, one more than 64 unsigned bits hold. The
  // `device` check comes first, which is why "[]", with neither field, gives the device message.
  const std::vector<Case> cases = {
      {R"({"device":"t1","port":7101})", ""},
      {R"({"device":"shop till.2","port":0})", ""},
      {R"({"device":"","port":7101})", kBadDeviceFolderName},
      {R"({"device":"../../outside","port":7101})", kBadDeviceFolderName},
      {R"({"device":"a/b","port":7101})", kBadDeviceFolderName},
      {R"({"device":"a\\b","port":7101})", kBadDeviceFolderName},
      {R"({"device":"..","port":7101})", kBadDeviceFolderName},
      {R"({"device":".hidden","port":7101})", kBadDeviceFolderName},
      {R"({"device":"till\n1","port":7101})", kBadDeviceFolderName},
      {R"({"device":"t1","port":65535})", ""},
      {R"({"device":"t1","port":65536})", port_msg},
      {R"({"device":"t1","port":"7101"})", port_msg},
      {R"({"device":"t1","port":-1})", port_msg},
      {R"({"device":"t1","port":-0})", port_msg},
      {R"({"device":"t1","port":-0.0})", port_msg},
      {R"({"device":"t1","port":0e0})", port_msg},
      {R"({"device":"t1","port":7101.5})", port_msg},
      {R"({"device":"t1","port":7.1e3})", port_msg},
      {R"({"device":"t1","port":18446744073709551616})", port_msg},
      {R"({"device":"t1"})", port_msg},
      {R"({"device":12,"port":7101})", device_msg},
      {R"({"port":7101})", device_msg},
      {"[]", device_msg},
      {"\"text\"", device_msg},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content);
    write_text(user_config(), c.content);
    ConfigLoad outcome = load_config(machine());
    if (c.message.empty()) {
      EXPECT_TRUE(std::holds_alternative<DeviceConfig>(outcome));
    } else {
      ASSERT_TRUE(std::holds_alternative<ConfigUnreadable>(outcome));
      EXPECT_EQ(std::get<ConfigUnreadable>(outcome).message, c.message);
    }
  }
}

// Covers what load_config adds or assumes when optional fields are absent or of the wrong type.
TEST_F(ConfigTest, DefaultsAreFilledInMemoryOnly) {
  const std::string dev = (dir / "home/.local/share/larko/t1").string();
  struct Case {
    const char* extra;
    bool kiosk;
    Json data_dir;
    Json keys_dir;  // null: absent
  };
  // `keysDir` is filled in only for the exact text "ed25519": "ED25519" gets none. A value of the
  // wrong type, such as [], is replaced like an absent one, while a string given in the file is
  // kept.
  const std::vector<Case> cases = {
      {"", true, dev + "/data", nullptr},
      {R"(,"kiosk":false)", false, dev + "/data", nullptr},
      {R"(,"kiosk":true)", true, dev + "/data", nullptr},
      {R"(,"kiosk":"no")", true, dev + "/data", nullptr},
      {R"(,"kiosk":0)", true, dev + "/data", nullptr},
      {R"(,"dataDir":null)", true, dev + "/data", nullptr},
      {R"(,"dataDir":5)", true, dev + "/data", nullptr},
      {R"(,"dataDir":"")", true, "", nullptr},
      {R"(,"dataDir":"/d")", true, "/d", nullptr},
      {R"(,"security":"ed25519")", true, dev + "/data", dev + "/keys"},
      {R"(,"security":"ed25519","keysDir":"/k")", true, dev + "/data", "/k"},
      {R"(,"security":"ed25519","keysDir":[])", true, dev + "/data", dev + "/keys"},
      {R"(,"security":"ED25519")", true, dev + "/data", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.extra);
    const std::string content = std::string(R"({"device":"t1","port":7101)") + c.extra + "}";
    write_text(user_config(), content);
    auto loaded = std::get<DeviceConfig>(load_config(machine()));
    EXPECT_EQ(loaded.kiosk, c.kiosk);
    EXPECT_EQ(loaded.object["dataDir"], c.data_dir);
    // value() gives a null Json for an absent key, which matches the nullptr in the table.
    EXPECT_EQ(loaded.object.value("keysDir", Json()), c.keys_dir);
    EXPECT_EQ(loaded.port, 7101);
    EXPECT_EQ(loaded.device_dir.string(), dev);
    // The file must hold the same bytes after the load: the defaults exist in the loaded object
    // only.
    EXPECT_EQ(testing::read_text(user_config()), content);
  }
}

// Fields the loader does not know, nested ones included, must stay in `object`.
TEST_F(ConfigTest, OtherFieldsAreCarriedUnchanged) {
  write_text(user_config(), R"({"device":"t1","port":7101,"mdns":true,"x":{"y":[1,2]}})");
  auto loaded = std::get<DeviceConfig>(load_config(machine()));
  EXPECT_EQ(loaded.object["mdns"], true);
  EXPECT_EQ(loaded.object["x"], Json::parse(R"({"y":[1,2]})"));
}

// Each case must end as unreadable and never as missing, which would present a broken file as a
// device not set up.
TEST_F(ConfigTest, BadFilesAreUnreadableWithThePath) {
  const std::string path = user_config().string();
  struct Case {
    const char* what;
    std::function<void()> make;
    // Only the start is compared, because the parser's own words follow it in the JSON cases.
    std::string prefix;  // the message starts with this
  };
  const std::vector<Case> cases = {
      {"not UTF-8", [&] { write_text(user_config(), "{\"device\":\"t\xe9\",\"port\":1}"); },
       path + ": "},
      {"a directory", [&] { std::filesystem::create_directories(user_config()); },
       path + ": Is a directory"},
      {"a symlink loop",
       [&] {
         // The loop below removed this folder, and create_symlink does not make parents.
         std::filesystem::create_directories(user_config().parent_path());
         std::filesystem::create_symlink(user_config(), user_config());
       },
       path + ": Too many levels of symbolic links"},
      {"truncated JSON", [&] { write_text(user_config(), R"({"device":"t1","po)"); },
       path + " is not valid JSON: "},
      {"empty", [&] { write_text(user_config(), ""); }, path + " is not valid JSON: "},
      {"100 MB",
       [&] {
         write_text(user_config(), "");
         // Makes the file 104857600 bytes long without writing them, well above the 4194304 of
         // kMaxConfigBytes.
         std::filesystem::resize_file(user_config(), 100u << 20);
       },
       path + ": File too large"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The cases leave a file, a folder or a looping link at the same path, and the next one could
    // not be made over some of these.
    std::filesystem::remove_all(user_config().parent_path());
    c.make();
    ConfigLoad outcome = load_config(machine());
    ASSERT_TRUE(std::holds_alternative<ConfigUnreadable>(outcome));
    // rfind with position 0 can match only at the start, so a result of 0 means the message begins
    // with the prefix.
    EXPECT_EQ(std::get<ConfigUnreadable>(outcome).message.rfind(c.prefix, 0), 0u)
        << std::get<ConfigUnreadable>(outcome).message;
  }
}

TEST_F(ConfigTest, UnreadablePermissionGivesSystemText) {
  if (::geteuid() == 0) GTEST_SKIP() << "root reads files whatever their mode";
  // The content is valid, so the file's mode is the only thing that can make the load fail.
  write_text(user_config(), R"({"device":"t1","port":7101})");
  ::chmod(user_config().c_str(), 0);
  ConfigLoad outcome = load_config(machine());
  ASSERT_TRUE(std::holds_alternative<ConfigUnreadable>(outcome));
  EXPECT_EQ(std::get<ConfigUnreadable>(outcome).message,
            user_config().string() + ": Permission denied");
}

// The shell's log lies beside the agent's once a configuration loads, and in
// the data root while the device has none it can use.
TEST_F(ConfigTest, ShellLogFollowsTheConfigurationsOutcome) {
  const std::string base = dir.path().string();
  struct Case {
    const char* what;
    const char* config;  // nullptr: no file
    bool home;
    std::string log;  // empty: standard error alone
  };
  // The unreadable case lacks `port`: its `device` is good, yet the log goes to the data root,
  // because only a configuration that loads has a device folder.
  const std::vector<Case> cases = {
      {"loaded: the device folder", R"({"device":"t1","port":7101})", true,
       base + "/home/.local/share/larko/t1/shell.log"},
      {"missing: the data root", nullptr, true, base + "/home/.local/share/larko/shell.log"},
      {"unreadable: the data root", R"({"device":"t1"})", true,
       base + "/home/.local/share/larko/shell.log"},
      {"no home folder: none", nullptr, false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Removes the configuration of the case before, which the "missing" case would otherwise load.
    std::filesystem::remove_all(dir / "home");
    if (c.config) write_text(user_config(), c.config);
    // `env` lasts through the whole loop, so HOME is set or unset in every case and not left as
    // the last one had it.
    if (c.home)
      env.set("HOME", (dir / "home").string());
    else
      env.unset("HOME");
    EXPECT_EQ(shell_log_path(machine(), load_config(machine())).string(), c.log);
  }
}

}  // namespace
}  // namespace larko
