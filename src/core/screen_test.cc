/*
 * Checks screen_path as a table: a row's JSON text is parsed, passed on with a port and compared
 * with the exact path expected.
 */
#include "core/screen.h"

#include <gtest/gtest.h>

namespace larko {
namespace {

TEST(ScreenPath, FollowsRoleAndStations) {
  struct Case {
    const char* config;
    std::uint16_t port;
    const char* path;
  };
  // A missing role, a number, the capitalised "Board" and even an array in place of the object
  // give the till page. A screenStations that is no array counts as none, and [1,"oven",null]
  // keeps just oven, without a stray comma.
  const std::vector<Case> cases = {
      {R"({"role":"till"})", 7101, "/?agent=7101"},
      {R"({})", 7101, "/?agent=7101"},
      {R"({"role":5})", 7101, "/?agent=7101"},
      {R"({"role":"Board"})", 7101, "/?agent=7101"},
      {R"({"role":"handheld"})", 7101, "/?agent=7101"},
      {R"({"role":"server"})", 7101, "/?agent=7101"},
      {R"({"role":"board"})", 7101, "/board?agent=7101"},
      {R"({"role":"board","screenStations":["bar"]})", 7101, "/board?agent=7101"},
      {R"({"role":"kds","screenStations":["make","bar"]})", 7101,
       "/kds?agent=7101&stations=make,bar"},
      {R"({"role":"kds"})", 7101, "/kds?agent=7101"},
      {R"({"role":"kds","screenStations":[]})", 7101, "/kds?agent=7101"},
      {R"({"role":"kds","screenStations":"make"})", 7101, "/kds?agent=7101"},
      {R"({"role":"kds","screenStations":[1,2]})", 7101, "/kds?agent=7101"},
      {R"({"role":"kds","screenStations":[1,"oven",null]})", 7101, "/kds?agent=7101&stations=oven"},
      {R"({"role":"kds","screenStations":["a b","&x"]})", 7101, "/kds?agent=7101&stations=a b,&x"},
      {R"({"role":"till"})", 80, "/?agent=80"},
      {R"({"role":"till"})", 0, "/?agent=0"},
      {R"([])", 1, "/?agent=1"},
  };
  for (const Case& c : cases) {
    // Puts the row's JSON into a failure message, since the rows share one assertion.
    SCOPED_TRACE(c.config);
    EXPECT_EQ(screen_path(Json::parse(c.config), c.port), c.path);
  }
}

}  // namespace
}  // namespace larko
