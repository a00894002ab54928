/*
 * Runs one table of environments through the home lookup, the three XDG lookups and require_home.
 * Each row fills a fresh MapEnvironment, and all five results are checked against that row, so a
 * change to the fallback order shows up in each lookup it affects.
 */
#include "core/xdg.h"

#include <gtest/gtest.h>

namespace larko {
namespace {

// Where the home folder and the XDG homes come from; never /tmp.
TEST(HomeFolder, ComesFromHomeThenTheAccountAndOtherwiseIsNone) {
  struct Case {
    const char* what;
    // A name left out is unset, while a name with an empty value is set but empty; the rows cover
    // both for HOME.
    std::vector<std::pair<std::string, std::string>> vars;
    // Nothing stands for no account entry, an empty string for an account without a home folder;
    // both must end in no home.
    std::optional<std::string> account_home;
    std::optional<std::string> home;  // nothing: no home folder
    std::string config;               // empty: no config home
    std::string data;                 // empty: no data home
    std::string cache;                // empty: no cache home
  };
  const std::vector<Case> cases = {
      {"HOME",
       {{"HOME", "/home/till"}},
       "/home/acct",
       "/home/till",
       "/home/till/.config",
       "/home/till/.local/share",
       "/home/till/.cache"},
      {"unset HOME: the account's home",
       {},
       "/home/acct",
       "/home/acct",
       "/home/acct/.config",
       "/home/acct/.local/share",
       "/home/acct/.cache"},
      {"empty HOME: the account's home",
       {{"HOME", ""}},
       "/home/acct",
       "/home/acct",
       "/home/acct/.config",
       "/home/acct/.local/share",
       "/home/acct/.cache"},
      {"HOME not UTF-8: the account's home",
       {{"HOME", "/home/\xff"}},
       "/home/acct",
       "/home/acct",
       "/home/acct/.config",
       "/home/acct/.local/share",
       "/home/acct/.cache"},
      {"no HOME, an account without one", {}, "", std::nullopt, "", "", ""},
      {"no HOME, no account entry", {}, std::nullopt, std::nullopt, "", "", ""},
      {"no home folder, but XDG homes",
       {{"XDG_CONFIG_HOME", "/x/conf"},
        {"XDG_DATA_HOME", "/x/data"},
        {"XDG_CACHE_HOME", "/x/cache"}},
       std::nullopt,
       std::nullopt,
       "/x/conf",
       "/x/data",
       "/x/cache"},
      {"XDG homes win over HOME",
       {{"HOME", "/home/till"},
        {"XDG_CONFIG_HOME", "/x/conf"},
        {"XDG_DATA_HOME", "/x/data"},
        {"XDG_CACHE_HOME", "/x/cache"}},
       std::nullopt,
       "/home/till",
       "/x/conf",
       "/x/data",
       "/x/cache"},
      {"empty XDG_CACHE_HOME falls back to HOME",
       {{"HOME", "/home/till"}, {"XDG_CACHE_HOME", ""}},
       std::nullopt,
       "/home/till",
       "/home/till/.config",
       "/home/till/.local/share",
       "/home/till/.cache"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Made anew for each row, so variables set by one case can't leak into the next.
    MapEnvironment env;
    for (const auto& [name, value] : c.vars) env.set(name, value);
    env.set_account_home(c.account_home);
    const std::optional<std::filesystem::path> home = home_dir(env);
    EXPECT_EQ(home.has_value(), c.home.has_value());
    // EXPECT_EQ carries on after a mismatch, so both sides are tested before either is
    // dereferenced.
    if (home && c.home) {
      EXPECT_EQ(home->string(), *c.home);
    }
    // A missing folder is an empty path, whose string equals the row's "".
    EXPECT_EQ(config_home(env).string(), c.config);
    EXPECT_EQ(data_home(env).string(), c.data);
    EXPECT_EQ(cache_home(env).string(), c.cache);

    auto required = require_home(env);
    // Must follow home alone: the row with only XDG variables has three folders, yet require_home
    // still fails there.
    EXPECT_EQ(required.has_value(), c.home.has_value());
    // error() may be read only when there is no value.
    if (!required) {
      EXPECT_EQ(required.error(), kNoHomeFolder);
    }
  }
}

}  // namespace
}  // namespace larko
