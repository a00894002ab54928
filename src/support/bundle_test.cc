/*
 * Runs the bundle code against a made-up device in a temporary folder and reads the finished
 * archive back to check what it holds. The fixture points HOME and LARKO_CONFIG into that folder,
 * and FakeProbe answers in place of real programs, libraries and disks, so results do not depend
 * on the machine running the tests. plant_device writes the files, with known secrets in them. The
 * tests then call make_bundle, or gather_bundle where no archive is needed, and unpack maps an
 * archive back to contents by name. The other tests leave the device bare or half set up, to check
 * names, reasons and clean-up.
 */
#include "support/bundle.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>

#include "core/files.h"
#include "core/json.h"
#include "support/tar_gz.h"
#include "testing/temp_dir.h"

namespace larko::support {
namespace {

using testing::read_text;
using testing::write_text;

// Secrets planted around the device; none may reach the bundle.
constexpr char kApiKey[] = "PLANTED-API-KEY-4f1c9a";
constexpr char kUrlPassword[] = "PLANTED-URL-PASSWORD-77";
// Used in two places: the cloud address in the configuration and an address printed in update.log.
constexpr char kQuerySecret[] = "PLANTED-QUERY-SIG-5511";
constexpr char kClaim[] = "PLANTED-CLAIM-CODE-2";
// Sits one level down in agent.runtime.json, under "sync", so masking has to reach nested members.
constexpr char kRuntimeToken[] = "PLANTED-RUNTIME-TOKEN-9";
// The content of a file outside the device folder that is reachable only through symbolic links.
// Finding it in a bundle means that a link was followed.
constexpr char kLinkedFile[] = "PLANTED-LINKED-FILE-3";
// Lies in the device folder under data/store.db, which no bundle entry asks for. It shows that the
// bundle takes named files and not the whole folder.
constexpr char kAgentData[] = "PLANTED-AGENT-DATA-8";
// A shell key, as the agent's environment holds it.
const std::string kShellKey = "5ec0e7a1b2c3d4e5f60718293a4b5c6d7e8f90a1b2c3d4e5f60718293a4b5c6d";

/// Answers for the programs and libraries the bundle asks about.
class FakeProbe final : public SystemProbe {
 public:
  std::expected<ProgramOutput, std::string> run(const std::string& program,
                                                const std::vector<std::string>&,
                                                std::chrono::milliseconds) override {
    // Looks up by file name alone, so the full path of `node` in the program folder and a bare
    // "xrandr" both find their answer. A program without an entry in `outputs` behaves as one that
    // is not installed.
    auto answer = outputs.find(std::filesystem::path(program).filename().string());
    if (answer == outputs.end()) return std::unexpected(std::string("No such file or directory"));
    return answer->second;
  }
  std::expected<std::string, std::string> library_version(Library library) override {
    return library == Library::kWebKitGtk ? "2.99.1" : "3.24.99";
  }
  std::expected<DiskSpace, std::string> disk_space(const std::filesystem::path& path) override {
    // Kept so that a test can check which folder was asked about, since the answer is the same for
    // any path.
    asked_space = path;
    return DiskSpace{5ull << 30, 50ull << 30};
  }
  std::string kernel() override { return "Linux 6.1.0-test #1 SMP x86_64"; }

  // Public so that a test can add or erase programs before the bundle is made.
  std::map<std::string, ProgramOutput> outputs = {
      {"node", {"v20.1.0\n", true, 0}},
      {"xrandr",
       {"Screen 0: minimum 8 x 8, current 1920 x 1080\nHDMI-1 connected 1920x1080+0+0\n", true, 0}},
  };
  std::filesystem::path asked_space;
};

class BundleTest : public ::testing::Test {
 protected:
  // The members are built before this body runs, so `dir` already exists here. The configuration
  // lies in "srv", which also serves as the data root: the device folder "till-7" is beside it.
  BundleTest() {
    env.set("HOME", (dir / "home").string());
    env.set("LARKO_CONFIG", config().string());
    env.set("DISPLAY", ":5");
  }

  Machine machine() const { return Machine{env, dir / "root"}; }
  std::filesystem::path config() const { return dir / "srv" / "config.json"; }
  std::filesystem::path device() const { return dir / "srv" / "till-7"; }
  std::filesystem::path updates() const { return dir / "home/.local/share/larko/updates"; }

  // The request keeps a reference to `on`. Passing `machine()` directly works only while the
  // request is used within that same statement; a request that is stored needs a named Machine
  // that outlives it.
  BundleRequest request(const Machine& on) const {
    BundleRequest made{on, "9.8.7", "larko-support", dir / "lib", dir / "out", {kShellKey}};
    // A fixed time makes the archive's name predictable, and makes two bundles of one test
    // collide.
    made.now = std::chrono::system_clock::from_time_t(1704164645);  // 2024-01-02 03:04:05 UTC
    return made;
  }

  /// A device as support finds it: set up, running, with secrets about.
  void plant_device() {
    // Gives three kinds of secret: members with telling names (apiKey, claim), a password before
    // the "@" of an address, and a value in its query. The update address has none of these and
    // must come through unchanged.
    write_text(config(), std::string(R"({"device":"till-7","port":7101,"role":"till",)") +
                             R"("apiKey":")" + kApiKey + R"(",)" + R"("cloud":{"url":"wss://ops:)" +
                             kUrlPassword + "@cloud.example/ws?sig=" + kQuerySecret +
                             R"(","claim":")" + kClaim + R"("},)" +
                             R"("update":{"url":"https://updates.example/feed"}})");
    write_text(
        device() / "agent.runtime.json",
        std::string(R"({"device":"till-7","port":7101,"uiDist":"/usr/lib/larko/resources",)") +
            R"("sync":{"accessToken":")" + kRuntimeToken + R"("}})");
    // Older lines than the tail keeps, then the agent printing what it must not.
    std::string agent_log;
    // The filler brings the log at least 1000 bytes over kMaxLogTail, so this first line of 36
    // bytes falls outside the last kMaxLogTail bytes. The filler lines are 100 bytes long with
    // their line end.
    agent_log += "old line that falls out of the tail\n";
    while (agent_log.size() < kMaxLogTail + 1000) agent_log += std::string(99, 'x') + "\n";
    // Nothing in this line marks the value as secret. It can be hidden because the same text is
    // the value of apiKey in the configuration.
    agent_log += std::string("agent: signed in with api key ") + kApiKey + "\n";
    agent_log += "agent: environment LARKO_SHELL_KEY=" + kShellKey + "\n";
    // Here the key stands without its variable's name, so it is found by its value, which
    // `request` passes among the secrets.
    agent_log += "agent: proof key " + kShellKey + "\n";
    agent_log += "agent: listening\n";
    write_text(device() / "agent.log", agent_log);
    write_text(device() / "update.log",
               "[update 1704164000] check failed: https://updates.example/m?store=s1&sig=" +
                   std::string(kQuerySecret) + "\n");
    // Has nothing to hide, so the bundle must hold it byte for byte.
    write_text(device() / "shell.log",
               "[shell] the till service restarted: loading the till "
               "screen from it again\n");
    write_text(dir / "outside", kLinkedFile);
    // The link takes the name of a log the bundle does ask for, so leaving it out is a decision
    // about links and not about names.
    std::filesystem::create_symlink(dir / "outside", device() / "shell.log.1");
    write_text(device() / "data" / "store.db", kAgentData);
    // What a process's environment looks like; the bundle reads none.
    write_text(device() / "environ", "LARKO_SHELL_KEY=" + kShellKey + std::string(1, '\0'));
    // Written beside the device folder, not in it: this log belongs to the data root.
    write_text(dir / "srv" / kShellExitsLogName,
               "[exit 1704160000] killed by signal 9 (Killed)\n[exit 1704163000] exit status 3\n");
    write_text(updates() / "pending.json",
               R"({"at":1704163500,"file":")" +
                   (updates() / "Larko-Till_9.9.0_amd64.AppImage").string() +
                   R"(","signature":"untrusted comment: sig\nRWQ...","version":"9.9.0"})");
    std::filesystem::create_symlink(dir / "outside", updates() / "last-failure.json");
    write_text(dir / "home/.config/autostart/larko-till.desktop",
               "[Desktop Entry]\nType=Application\nName=Larko Till\nExec=\"/usr/bin/larko\"\n");
    write_text(dir / "root/usr/share/applications/larko-till.desktop",
               "[Desktop Entry]\nType=Application\nName=Larko Till\n");
    write_text(dir / "root/etc/os-release",
               "PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nID=debian\n"
               "HOME_URL=\"https://www.debian.org/\"\n");
  }

  /// The bundle's files by their names inside its folder.
  std::map<std::string, std::string> unpack(const std::filesystem::path& bundle) {
    // The limit is 64 MiB, far above what these small sources can fill.
    auto bytes = read_file(bundle, 64 << 20);
    EXPECT_TRUE(bytes.has_value());
    // EXPECT_ does not end the function, and ASSERT_ cannot be used in one that returns a value.
    // Returning an empty map avoids reading a missing result, and the caller's own checks then
    // fail as well.
    if (!bytes) return {};
    auto files = read_tar_gz(*bytes);
    EXPECT_TRUE(files.has_value()) << (files ? "" : files.error());
    if (!files) return {};
    // The folder inside the archive must carry the archive's own name without ".tar.gz", as in
    // "larko-support-till-7-20240102-030405/index.txt". The prefix is cut off so that tests can
    // look up "index.txt".
    const std::string folder = bundle.filename().string().substr(
        0, bundle.filename().string().size() - std::string(".tar.gz").size());
    std::map<std::string, std::string> out;
    for (ArchiveFile& file : *files) {
      EXPECT_TRUE(file.name.starts_with(folder + "/")) << file.name;
      out[file.name.substr(folder.size() + 1)] = std::move(file.content);
    }
    return out;
  }

  testing::TempDir dir;
  MapEnvironment env;
  FakeProbe probe;
};

TEST_F(BundleTest, HoldsWhatSupportNeedsAndNoSecret) {
  plant_device();
  auto made = make_bundle(request(machine()), probe);
  ASSERT_TRUE(made.has_value()) << made.error();
  // The name is made of the device from the configuration and the request's fixed time in UTC.
  EXPECT_EQ(*made, dir / "out" / "larko-support-till-7-20240102-030405.tar.gz");
  struct stat st;
  ASSERT_EQ(::stat(made->c_str(), &st), 0);
  // Only the owner may read or write the bundle, as it describes the till in detail.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  std::map<std::string, std::string> files = unpack(*made);
  for (const char* name : {"index.txt", "versions.txt", "screens.txt", "os-release", "config.json",
                           "agent.runtime.json", "logs/agent.log", "logs/update.log",
                           "logs/shell.log", "logs/shell-exits.log", "updates/pending.json",
                           "desktop/autostart.desktop", "desktop/package-menu.desktop", "disk.txt"})
    EXPECT_TRUE(files.contains(name)) << name;
  // Left out, each with its reason in the index.
  for (const char* name : {"logs/apply.log", "logs/shell.log.1", "updates/last-failure.json",
                           "desktop/menu.desktop", "desktop/shortcut.desktop"})
    EXPECT_FALSE(files.contains(name)) << name;
  // The reference stays valid through the later lookups, because inserting into a std::map does
  // not move its elements. A lookup of a missing name adds an empty text, so the check on it fails
  // instead of throwing.
  const std::string& index = files["index.txt"];
  EXPECT_NE(index.find("logs/apply.log: missing, " + (updates() / "apply.log").string() +
                       ": No such file or directory\n"),
            std::string::npos)
      << index;
  // A link is reported as "not included", unlike a file that does not exist, which is "missing".
  EXPECT_NE(index.find("logs/shell.log.1: not included, " + device().string() +
                       "/shell.log.1: a link, which is not followed here\n"),
            std::string::npos)
      << index;
  EXPECT_NE(index.find("updates/last-failure.json: not included, "), std::string::npos) << index;
  EXPECT_NE(index.find("desktop/menu.desktop: missing, "), std::string::npos) << index;
  EXPECT_NE(index.find("config.json: " + config().string() + ", secrets masked (the till uses it)"),
            std::string::npos)
      << index;

  // No planted secret, in any file or name.
  for (const std::string& secret :
       {std::string(kApiKey), std::string(kUrlPassword), std::string(kQuerySecret),
        std::string(kClaim), std::string(kRuntimeToken), std::string(kLinkedFile),
        std::string(kAgentData), kShellKey}) {
    // Covers the index and the names too, since a reason or a path could repeat a secret as easily
    // as a log could.
    for (const auto& [name, content] : files) {
      EXPECT_EQ(content.find(secret), std::string::npos) << secret << " in " << name;
      EXPECT_EQ(name.find(secret), std::string::npos) << secret;
    }
  }

  // Compared as parsed JSON, so spacing does not count. The host and path of the cloud address
  // stay readable; only the user part and the query are replaced.
  EXPECT_EQ(parse_json(files["config.json"]).value(), Json::parse(R"json({
    "device": "till-7", "port": 7101, "role": "till", "apiKey": "(masked)",
    "cloud": {"url": "wss://(masked)@cloud.example/ws?(masked)", "claim": "(masked)"},
    "update": {"url": "https://updates.example/feed"}})json"));
  EXPECT_EQ(parse_json(files["agent.runtime.json"]).value()["sync"]["accessToken"], "(masked)");

  // The logs' tails, from a line start; the lines around the secrets stay.
  const std::string& agent = files["logs/agent.log"];
  EXPECT_LE(agent.size(), kMaxLogTail);
  EXPECT_EQ(agent.find("old line"), std::string::npos);
  // A cut in the middle of a filler line would put a line end among the first 99 characters, so
  // this proves that the tail begins with a whole line.
  EXPECT_EQ(agent.substr(0, 99), std::string(99, 'x'));
  // Matched as one run of text, which shows that the four lines kept their order and lost nothing
  // but the secrets.
  EXPECT_NE(agent.find("agent: signed in with api key (masked)\n"
                       "agent: environment LARKO_SHELL_KEY=(masked)\n"
                       "agent: proof key (masked)\n"
                       "agent: listening\n"),
            std::string::npos);
  EXPECT_EQ(files["logs/update.log"],
            "[update 1704164000] check failed: https://updates.example/m?(masked)\n");
  EXPECT_EQ(files["logs/shell-exits.log"],
            "[exit 1704160000] killed by signal 9 (Killed)\n[exit 1704163000] exit status 3\n");
  EXPECT_EQ(files["logs/shell.log"], read_text(device() / "shell.log"));
  EXPECT_EQ(parse_json(files["updates/pending.json"]).value()["version"], "9.9.0");

  const std::string& versions = files["versions.txt"];
  // The text after "built against " depends on the libraries this test was compiled with, so only
  // the part before it is checked.
  for (const std::string& line : std::vector<std::string>{
           "shell: 9.8.7\n", "WebKitGTK: 2.99.1, built against ", "GTK: 3.24.99, built against ",
           "Node.js: v20.1.0 (" + (dir / "lib" / "node").string() + ")\n",
           "operating system: Debian GNU/Linux 12 (bookworm)\n",
           "kernel: Linux 6.1.0-test #1 SMP x86_64\n"})
    EXPECT_NE(versions.find(line), std::string::npos) << line << " in " << versions;
  EXPECT_NE(files["screens.txt"].find("X display :5, as xrandr --query tells it:\n"
                                      "Screen 0: minimum 8 x 8"),
            std::string::npos)
      << files["screens.txt"];
  EXPECT_EQ(probe.asked_space, updates());
  // FakeProbe's 5 << 30 bytes are 5368709120, shown as 5.0 GiB, and its 50 << 30 are 53687091200.
  EXPECT_EQ(files["disk.txt"],
            "updates folder " + updates().string() +
                ": 5.0 GiB free of 50.0 GiB (5368709120 of 53687091200 bytes)\n");
}

TEST_F(BundleTest, ASettingsFileTheTillCannotUseStillLeadsToItsDeviceFolder) {
  // No port: the till shows its settings cannot be read; support still
  // wants the agent's log and sees why.
  write_text(config(), std::string(R"({"device":"till-7","token":")") + kApiKey + "\"}");
  write_text(device() / "agent.log", "agent: the last words\n");
  std::map<std::string, std::string> files = unpack(make_bundle(request(machine()), probe).value());
  EXPECT_EQ(files["logs/agent.log"], "agent: the last words\n");
  // The token is masked by its name although the till rejects the file as a whole.
  EXPECT_EQ(parse_json(files["config.json"]).value(),
            Json::parse(R"json({"device":"till-7","token":"(masked)"})json"));
  EXPECT_NE(files["index.txt"].find(
                "secrets masked (the till cannot use it: config: \"port\" is required)"),
            std::string::npos)
      << files["index.txt"];
}

TEST_F(BundleTest, ASettingsFileThatIsNotJsonIsLeftOutWithItsReason) {
  // The text ends inside the apiKey string, so it cannot be parsed and its members cannot be
  // masked by name. The whole file is therefore kept out, and the device's name in it is not used
  // either.
  write_text(config(), std::string("{\"device\": \"till-7\", \"apiKey\": \"") + kApiKey);
  std::map<std::string, std::string> files = unpack(make_bundle(request(machine()), probe).value());
  EXPECT_FALSE(files.contains("config.json"));
  EXPECT_NE(
      files["index.txt"].find("config.json: not included, " + config().string() + " is not JSON ("),
      std::string::npos)
      << files["index.txt"];
  EXPECT_NE(files["index.txt"].find("agent.runtime.json: missing, there is no device folder"),
            std::string::npos);
  // The index quotes the reason why parsing failed, so this also checks that the reason does not
  // repeat the key.
  for (const auto& [name, content] : files) EXPECT_EQ(content.find(kApiKey), std::string::npos);
}

TEST_F(BundleTest, TheScreensAreAskedOfWhicheverDisplayIsThere) {
  struct Case {
    const char* what;
    const char* x_display;  // nullptr: unset
    const char* wayland;
    std::vector<std::string> tools;  // Wayland tools installed
    std::string expected;
  };
  // The first Wayland case installs both tools and expects the answer of wayland-info, which fixes
  // the order of preference; the next one checks the fallback to wlr-randr.
  const std::vector<Case> cases = {
      {"no display", nullptr, nullptr, {}, "the screens could not be told: there is no display"},
      {"X", ":5", nullptr, {}, "HDMI-1 connected 1920x1080+0+0"},
      {"Wayland with wayland-info",
       nullptr,
       "wayland-0",
       {"wayland-info", "wlr-randr"},
       "Wayland display wayland-0:\nas wayland-info tells it:\nwl_output 1920x1080\n"},
      {"Wayland with wlr-randr only",
       nullptr,
       "wayland-0",
       {"wlr-randr"},
       "as wlr-randr tells it:\nwl_output 1920x1080\n"},
      {"Wayland without a tool",
       nullptr,
       "wayland-0",
       {},
       "the screens could not be told: neither wayland-info nor wlr-randr is installed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A new environment for each case, because the fixture's own sets DISPLAY and would give the
    // "no display" case a screen.
    MapEnvironment here;
    here.set("HOME", (dir / "home").string());
    if (c.x_display) here.set("DISPLAY", c.x_display);
    if (c.wayland) here.set("WAYLAND_DISPLAY", c.wayland);
    FakeProbe asked;
    for (const std::string& tool : c.tools)
      asked.outputs[tool] = {"wl_output 1920x1080\n", true, 0};
    if (!c.x_display) asked.outputs.erase("xrandr");
    const Machine on{here, dir / "root"};
    std::map<std::string, std::string> files;
    // gather_bundle gives names without the archive's folder, so they need no cutting as in
    // `unpack`.
    for (ArchiveFile& file : gather_bundle(request(on), asked)) files[file.name] = file.content;
    EXPECT_NE(files["screens.txt"].find(c.expected), std::string::npos) << files["screens.txt"];
  }
}

// Seven old bundles and the new one make eight. With kKeptBundles at 5, the new one and the four
// youngest old ones (20230103 to 20230106) stay and three go.
TEST_F(BundleTest, TheDefaultFolderKeepsTheNewestBundles) {
  env.set("XDG_CACHE_HOME", (dir / "cache").string());
  const std::filesystem::path folder = dir / "cache" / "larko" / "support";
  const auto old = std::filesystem::file_time_type::clock::now() - std::chrono::hours(1);
  for (int n = 0; n < 7; ++n) {
    const auto path =
        folder / ("larko-support-till-7-2023010" + std::to_string(n) + "-000000.tar.gz");
    write_text(path, "old");
    // Times rise with the number in the name, one minute apart, and the youngest is still 54
    // minutes older than the bundle made below.
    std::filesystem::last_write_time(path, old + std::chrono::minutes(n));
  }
  // Not named like a bundle, so it must neither be removed nor counted among the five.
  write_text(folder / "notes.txt", "not a bundle");
  // Named because `asked` holds a reference to it beyond the statement that makes the request.
  const Machine on = machine();
  BundleRequest asked = request(on);
  // Without an output folder the default one is used, and only there are older bundles removed.
  asked.output_dir.reset();
  auto made = make_bundle(asked, probe);
  ASSERT_TRUE(made.has_value()) << made.error();
  EXPECT_EQ(made->parent_path(), folder);

  std::vector<std::string> left;
  for (const auto& entry : std::filesystem::directory_iterator(folder))
    left.push_back(entry.path().filename().string());
  // A directory is listed in no fixed order. Sorted by name, the new bundle comes first although
  // it is the newest: no configuration was written, so its name has no device part, and "2" sorts
  // before "t".
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left,
            (std::vector<std::string>{"larko-support-20240102-030405.tar.gz",
                                      "larko-support-till-7-20230103-000000.tar.gz",
                                      "larko-support-till-7-20230104-000000.tar.gz",
                                      "larko-support-till-7-20230105-000000.tar.gz",
                                      "larko-support-till-7-20230106-000000.tar.gz", "notes.txt"}));
}

TEST_F(BundleTest, ASecondBundleInTheSameSecondTakesANewName) {
  plant_device();
  auto first = make_bundle(request(machine()), probe);
  auto second = make_bundle(request(machine()), probe);
  // Checked before either result is read below.
  ASSERT_TRUE(first && second);
  EXPECT_EQ(second->filename(), "larko-support-till-7-20240102-030405-2.tar.gz");
  EXPECT_TRUE(std::filesystem::exists(*first));
  // Nothing half-written is left beside them.
  std::size_t entries = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir / "out")) {
    (void)entry;
    ++entries;
  }
  // Exactly the two archives: a leftover temporary file would make it three.
  EXPECT_EQ(entries, 2u);
}

TEST_F(BundleTest, AFolderThatCannotBeMadeIsASentence) {
  // A plain file already has the folder's name, so creating the folder has to fail.
  write_text(dir / "out", "a file where the folder should be");
  auto made = make_bundle(request(machine()), probe);
  ASSERT_FALSE(made.has_value());
  EXPECT_EQ(made.error(), "The folder " + (dir / "out").string() + " cannot be made: File exists.");
}

}  // namespace
}  // namespace larko::support
