/*
 * Pins the two version orderings with tables of pairs, then runs one shared table through both to
 * hold the places where they part. The last tests cover texts the strict parser refuses and the
 * limits of the release name check. Failing rows print their texts, and no test depends on
 * another.
 */
#include "updater/version.h"

#include <gtest/gtest.h>

namespace larko::updater {
namespace {

TEST(LooselyNewer, VersionsTable) {
  struct Case {
    const char* a;
    const char* b;
    bool newer;
  };
  // A false row means older or equal, since the loose rule only answers "newer". "1.x" reads as 1,
  // 0 and so ties with "1.0".
  const Case cases[] = {
      {"0.2.59", "0.2.58", true},
      {"0.10.0", "0.9.9", true},
      {"v1.2", "1.2.0", false},
      {"1.0.0", "1.0.0-rc1", true},
      {"1.0.0-rc2", "1.0.0-rc1", false},
      {"1.0.0-rc1", "1.0.0", false},
      {"1.x", "1.0", false},
      {"vv2", "1.9", true},
      {"1.0.0+build", "1.0.0", false},  // "0+build" counts as 0
      {"1.0.1", "1.0.0+build", true},
      {"+2.0", "1.9", true},
      {"18446744073709551616", "1", false},  // does not fit: counts as 0
      {"0.0.1", "", true},
      {"1.0.0", "1.0.0", false},
  };
  for (const Case& c : cases) EXPECT_EQ(loosely_newer(c.a, c.b), c.newer) << c.a << " over " << c.b;
}

TEST(SemVer, PrecedenceTable) {
  struct Case {
    const char* a;
    const char* b;
    int order;  // sign of a <=> b
  };
  const Case cases[] = {
      {"1.0.0", "1.0.0", 0},
      {"1.0.0+a", "1.0.0+b", 0},
      {"1.0.1", "1.0.0", 1},
      {"1.10.0", "1.9.0", 1},
      {"1.0.0", "1.0.0-rc.1", 1},
      {"1.0.0-rc2", "1.0.0-rc1", 1},
      {"1.0.0-alpha", "1.0.0-alpha.1", -1},
      {"1.0.0-alpha.1", "1.0.0-alpha.beta", -1},
      {"1.0.0-beta.2", "1.0.0-beta.11", -1},
      {"1.0.0-rc.1", "1.0.0-beta", 1},
      {"v2.0.0", "1.99.99", 1},
  };
  for (const Case& c : cases) {
    auto a = parse_semver(c.a), b = parse_semver(c.b);
    // Leaves the test at the first text that does not parse, since the lines below dereference
    // both results.
    ASSERT_TRUE(a && b) << c.a << " " << c.b;
    const auto order = compare_semver(*a, *b);
    // The ordering type is not an integer, so it is folded to -1, 0 or 1 to match the table.
    EXPECT_EQ(order < 0 ? -1 : order > 0 ? 1 : 0, c.order) << c.a << " vs " << c.b;
  }
}

// The two rules agree but on pre-releases of one version, which only
// precedence orders; a change to either shows here first.
TEST(NewerRules, PartOnlyOnPreReleasesOfOneVersion) {
  struct Case {
    const char* a;
    const char* b;
    bool loosely;     // loosely_newer(a, b)
    bool precedence;  // compare_semver(a, b) > 0
  };
  // In the last three rows the numbers tie and both sides are pre-releases, so the loose rule says
  // false while precedence goes on to compare the suffixes.
  const Case cases[] = {
      {"0.2.59", "0.2.58", true, true},
      {"0.10.0", "0.9.9", true, true},
      {"1.0.0", "1.0.0-rc.1", true, true},
      {"1.0.0-rc.1", "1.0.0", false, false},
      {"1.0.0+b", "1.0.0+a", false, false},
      {"v2.0.0", "1.99.99", true, true},
      {"1.0.0", "1.0.0", false, false},
      {"1.0.0-rc2", "1.0.0-rc1", false, true},
      {"1.0.0-beta.11", "1.0.0-beta.2", false, true},
      {"1.0.0-rc.1", "1.0.0-beta", false, true},
  };
  for (const Case& c : cases) {
    auto a = parse_semver(c.a), b = parse_semver(c.b);
    ASSERT_TRUE(a && b) << c.a << " " << c.b;
    EXPECT_EQ(loosely_newer(c.a, c.b), c.loosely) << c.a << " over " << c.b;
    EXPECT_EQ(compare_semver(*a, *b) > 0, c.precedence) << c.a << " over " << c.b;
  }
}

TEST(SemVer, RefusesWhatIsNotOne) {
  // Between them the texts reach each refusal in the parser: a wrong count of numbers ("1.2",
  // "../../x", the empty text), a bad number ("01.2.3", "x.y.z"), a bad pre-release (an empty
  // identifier or the leading zero in "01") and empty build metadata.
  for (const char* text : {"1.2", "1.2.3.4", "01.2.3", "1.2.3-", "1.2.3-01", "1.2.3+", "x.y.z",
                           "../../x", "1.2.3-a..b", ""})
    EXPECT_FALSE(parse_semver(text)) << text;
}

TEST(ReleaseVersion, MustBeAFileNamePiece) {
  EXPECT_TRUE(is_release_version("0.2.59"));
  EXPECT_TRUE(is_release_version("1.0.0-rc.1+build.7"));
  EXPECT_TRUE(is_release_version(std::string(40, '1')));
  // The 41 characters sit just past the limit that the 40 above still meet; the other non-empty
  // texts each hold a character outside the allowed set.
  for (std::string bad : {std::string(), std::string(41, '1'), std::string("1.0/../x"),
                          std::string("1.0 0"), std::string("1.0_0"), std::string("1.0\n")})
    EXPECT_FALSE(is_release_version(bad)) << bad;
}

}  // namespace
}  // namespace larko::updater
