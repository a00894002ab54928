/*
 * Pins down the parsing of update settings and the helpers around it, mostly through tables of
 * inputs and expected results. Whole UpdateSettings values are compared, so a configuration case
 * also proves that the members it does not mention keep their defaults. The address and clock
 * helpers have tables of their own for edge cases that would be clumsy to reach through a
 * configuration. Folder lookups get a MapEnvironment, so the variables of the machine running the
 * test play no part, and the log test works on real files in a TempDir.
 */
#include "updater/settings.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <limits>

#include "build_info.h"
#include "testing/temp_dir.h"

namespace larko::updater {
namespace {

using larko::testing::read_text;
using larko::testing::TempDir;

TEST(UpdateSettingsParsing, ConfigurationsTable) {
  struct Case {
    const char* name;
    const char* config;
    UpdateSettings expected;
  };
  // Builds an expected value from plain arguments. The store comes last so that a case can leave
  // it out.
  auto settings = [](std::optional<std::string> base, std::uint64_t seconds, std::uint32_t start,
                     std::uint32_t end, std::uint64_t idle, bool enabled, bool when_idle,
                     std::string store = "") {
    // Filled by position, so the order must follow the declaration of UpdateSettings. The two ends
    // of the quiet window share a type, as do the two flags, so swapping them would still compile.
    return UpdateSettings{std::move(store),
                          std::move(base),
                          std::chrono::duration<std::uint64_t>(seconds),
                          start,
                          end,
                          idle,
                          enabled,
                          when_idle};
  };
  // The saturated interval: 1e300 hours are 3.6e303 seconds, far above what 64 bits hold.
  const std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  // Expected numbers follow from the inputs: 900 is the minimum of 0.25 h in seconds, 5400 is 1.5
  // h, 1350 is 22 * 60 + 30 and 240 is 04:00. In "3-5" the dash is found but neither half has a
  // colon, so the window falls back to 120 and 300. The window with blanks works because each half
  // is trimmed before it is read, giving 60 and 150.
  const Case cases[] = {
      {"cloud address only", R"({"cloud":{"url":"wss://host/agent"}})",
       settings("https://host", 21600, 120, 300, 15, true, false)},
      {"enabled false turns updates off",
       R"({"update":{"url":"https://u.example","enabled":false}})",
       settings("https://u.example", 21600, 120, 300, 15, false, false)},
      {"enabled as a string stays on", R"({"update":{"url":"https://u.example","enabled":"no"}})",
       settings("https://u.example", 21600, 120, 300, 15, true, false)},
      {"ftp update address falls back to the cloud",
       R"({"update":{"url":"ftp://u.example"},"cloud":{"url":"ws://c.example:8080/x"}})",
       settings("http://c.example:8080", 21600, 120, 300, 15, true, false)},
      {"no usable address at all", R"({"update":{"url":"ftp://u.example"}})",
       settings(std::nullopt, 21600, 120, 300, 15, false, false)},
      {"update address wins over cloud",
       R"({"update":{"url":"https://u.example/feed"},"cloud":{"url":"wss://c.example"}})",
       settings("https://u.example", 21600, 120, 300, 15, true, false)},
      {"check_hours 0.1", R"({"update":{"url":"https://u","check_hours":0.1}})",
       settings("https://u", 900, 120, 300, 15, true, false)},
      {"check_hours -5", R"({"update":{"url":"https://u","check_hours":-5}})",
       settings("https://u", 900, 120, 300, 15, true, false)},
      {"check_hours 1.5", R"({"update":{"url":"https://u","check_hours":1.5}})",
       settings("https://u", 5400, 120, 300, 15, true, false)},
      {"check_hours as a string", R"({"update":{"url":"https://u","check_hours":"6"}})",
       settings("https://u", 21600, 120, 300, 15, true, false)},
      {"check_hours beyond 2^64 seconds saturates",
       R"({"update":{"url":"https://u","check_hours":1e300}})",
       settings("https://u", kMax, 120, 300, 15, true, false)},
      {"quiet window across midnight",
       R"({"update":{"url":"https://u","quiet_window":"22:30-04:00"}})",
       settings("https://u", 21600, 1350, 240, 15, true, false)},
      {"quiet window with equal ends",
       R"({"update":{"url":"https://u","quiet_window":"03:00-03:00"}})",
       settings("https://u", 21600, 120, 300, 15, true, false)},
      {"quiet window without minutes", R"({"update":{"url":"https://u","quiet_window":"3-5"}})",
       settings("https://u", 21600, 120, 300, 15, true, false)},
      {"quiet window with blanks",
       R"({"update":{"url":"https://u","quiet_window":" 01:00 - 02:30 "}})",
       settings("https://u", 21600, 60, 150, 15, true, false)},
      {"idle settings",
       R"({"update":{"url":"https://u","install_when_idle":true,"idle_minutes":0}})",
       settings("https://u", 21600, 120, 300, 0, true, true)},
      {"fractional idle minutes", R"({"update":{"url":"https://u","idle_minutes":2.5}})",
       settings("https://u", 21600, 120, 300, 15, true, false)},
      {"negative idle minutes",
       R"({"update":{"url":"https://u","idle_minutes":-3,"install_when_idle":"yes"}})",
       settings("https://u", 21600, 120, 300, 15, true, false)},
      {"store", R"({"store":"Main St #1","cloud":{"url":"wss://c"}})",
       settings("https://c", 21600, 120, 300, 15, true, false, "Main St #1")},
      {"store not a string", R"({"store":7,"cloud":{"url":"wss://c"}})",
       settings("https://c", 21600, 120, 300, 15, true, false)},
      {"not an object", "[]", settings(std::nullopt, 21600, 120, 300, 15, false, false)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each text is valid JSON, so the table tests values of a wrong type or range, not broken
    // syntax.
    EXPECT_EQ(parse_update_settings(Json::parse(c.config)), c.expected);
  }
}

TEST(UpdateSettingsParsing, FallbackSettingsUseTheBuiltInCloud) {
  UpdateSettings fallback = fallback_settings();
  // Compared through server_origin and not with a fixed text, so the test holds for whatever
  // address the build carries.
  EXPECT_EQ(fallback.base, server_origin(build::kDefaultCloud));
  EXPECT_EQ(fallback.interval.count(), 21600u);
  EXPECT_TRUE(fallback.install_when_idle);
  // Differs from the 15 that a configuration without the member gives, so this shows that the
  // fallback does not simply reuse the parser's defaults.
  EXPECT_EQ(fallback.idle_minutes, 0u);
  EXPECT_EQ(fallback.store, "");
}

TEST(ServerOrigin, AddressesTable) {
  struct Case {
    const char* address;
    std::optional<std::string> origin;
  };
  const Case cases[] = {
      {"wss://host:8443/ws?x=1", "https://host:8443"},
      {"https://host", "https://host"},
      {"  http://host/  ", "http://host"},
      {"ws://host#frag", "http://host"},
      {"https://user@host:1?q", "https://user@host:1"},
      {"HTTPS://host", std::nullopt},
      {"ftp://host", std::nullopt},
      {"https://", std::nullopt},
      {"https:///path", std::nullopt},
      {"host", std::nullopt},
      {"", std::nullopt},
  };
  // The address is printed on a failure to tell which row it was.
  for (const Case& c : cases) EXPECT_EQ(server_origin(c.address), c.origin) << c.address;
}

TEST(ParseClock, TextsTable) {
  struct Case {
    const char* text;
    std::optional<std::uint32_t> minutes;
  };
  // An empty pair of braces means no result. "+1:+2" gives 62, as one sign is allowed on each
  // side, and "23:59" gives the largest value, 1439. 4294967296 is 2^32: cut to 32 bits it would
  // become 0 and pass for midnight, so this row guards the overflow check.
  const Case cases[] = {
      {"2:5", 125},  {"02:00", 120}, {" 23:59 ", 1439}, {"+1:+2", 62},         {"0:0", 0},
      {"24:00", {}}, {"12", {}},     {"12:60", {}},     {"-1:00", {}},         {":30", {}},
      {"1:", {}},    {"++1:00", {}}, {"1 :00", {}},     {"4294967296:00", {}}, {"1:2:3", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_clock(c.text), c.minutes) << c.text;
}

// XDG_DATA_HOME is used as it stands and wins over HOME, while a home folder gets ".local/share"
// added first.
TEST(UpdatesDir, FollowsTheDataHome) {
  EXPECT_EQ(updates_dir(MapEnvironment{{"XDG_DATA_HOME", "/data"}, {"HOME", "/home/t"}}),
            "/data/larko/updates");
  EXPECT_EQ(updates_dir(MapEnvironment{{"XDG_DATA_HOME", ""}, {"HOME", "/home/t"}}),
            "/home/t/.local/share/larko/updates");
  // No variable is set here, so the path can come only from the home folder of the account.
  MapEnvironment account;
  account.set_account_home("/home/account");
  EXPECT_EQ(updates_dir(account), "/home/account/.local/share/larko/updates");
  // Never a shared folder such as /tmp, where another user could plant files.
  EXPECT_EQ(updates_dir(MapEnvironment{}), "");
}

TEST(UpdateLog, AppendsLinesAndNeverFollowsALink) {
  TempDir dir;
  const auto log = dir / "update.log";
  log_update(log, "downloading 0.2.59");
  // The second call opens the file anew, so the first line survives only if the log is appended to
  // and not truncated.
  log_update(log, "check failed: x");
  const std::string text = read_text(log);
  EXPECT_TRUE(text.starts_with("[update ")) << text;
  // The text searched for spans the end of the first line and the start of the second. It proves
  // the newline and the order without knowing the time stamps.
  EXPECT_NE(text.find("] downloading 0.2.59\n[update "), std::string::npos) << text;
  EXPECT_TRUE(text.ends_with("] check failed: x\n")) << text;

  const auto target = dir / "elsewhere";
  // The target exists beforehand, so a line written through the link would show up in it.
  larko::testing::write_text(target, "");
  std::filesystem::create_symlink(target, dir / "linked.log");
  log_update(dir / "linked.log", "not here");
  EXPECT_EQ(read_text(target), "");

  log_update(dir / "missing" / "update.log", "dropped silently");  // no crash, nothing made
  EXPECT_FALSE(std::filesystem::exists(dir / "missing"));
}

}  // namespace
}  // namespace larko::updater
