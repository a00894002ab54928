/*
 * Checks, without a network, how the address of an update check is built and how the server's
 * answer is read. build_endpoint leaves placeholders in the address, expand_endpoint fills them
 * in, and read_manifest turns a body into a release, nothing or an error text. The tests share no
 * state.
 */
#include "updater/feed.h"

#include <gtest/gtest.h>

namespace larko::updater {
namespace {

// An empty store and the exact word "pending" both fall back to the stable channel; "Pending"
// counts as a store because case matters.
TEST(Endpoint, StoreOrChannel) {
  struct Case {
    const char* store;
    const char* tail;
  };
  // Escaping works on bytes, so the two UTF-8 bytes of é become %C3%A9.
  const Case cases[] = {
      {"", "?channel=stable"},
      {"pending", "?channel=stable"},
      {"Main St #1", "?store=Main%20St%20%231"},
      {"a-b.c_d~e", "?store=a-b.c_d~e"},
      {"caf\xc3\xa9/?&=", "?store=caf%C3%A9%2F%3F%26%3D"},
      {"Pending", "?store=Pending"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(
        build_endpoint("https://u.example", c.store),
        std::string("https://u.example/updates/{{target}}/{{arch}}/{{current_version}}") + c.tail)
        << c.store;
  // A NUL inside the store is encoded, not the end of it.
  EXPECT_TRUE(build_endpoint("https://u.example", std::string("a\0b", 3)).ends_with("?store=a%00b"));
}

TEST(Endpoint, PlaceholdersAreReplaced) {
  Platform platform{"linux", "x86_64", "appimage"};
  EXPECT_EQ(expand_endpoint(build_endpoint("http://h:1", ""), platform, "0.2.58"),
            "http://h:1/updates/linux/x86_64/0.2.58?channel=stable");
  // Ties the test to a Linux build, since this_platform() describes the build itself.
  EXPECT_EQ(this_platform().target, "linux");
}

TEST(Manifest, ReadingTable) {
  // Entries are looked up as linux-x86_64-appimage, then linux-x86_64, whatever their order in the
  // body.
  const Platform platform{"linux", "x86_64", "appimage"};
  struct Case {
    const char* name;
    const char* body;
    std::string outcome;  // "none", "url|signature" of the release, or the error
  };
  // Version parts compare as numbers, so 0.2.9 is older than the running 0.2.58 although its text
  // sorts later; build metadata does not count in the ordering.
  const Case cases[] = {
      {"top-level entry", R"({"version":"0.3.0","url":"http://r","signature":"s"})", "http://r|s"},
      {"package entry first",
       R"({"version":"0.3.0","platforms":{"linux-x86_64":{"url":"b","signature":"2"},
           "linux-x86_64-appimage":{"url":"a","signature":"1"}}})",
       "a|1"},
      {"plain platform entry",
       R"({"version":"0.3.0","platforms":{"linux-x86_64":{"url":"b","signature":"2"}}})", "b|2"},
      {"no entry for this platform",
       R"({"version":"0.3.0","url":"top","signature":"s","platforms":{"windows-x86_64":{"url":"w","signature":"s"}}})",
       " None of the fallback platforms `[\"linux-x86_64-appimage\", \"linux-x86_64\"]` were found "
       "in "
       "the response `platforms` object"},
      {"no url", R"({"version":"0.3.0","signature":"s"})",
       "the `url` field was not set on the updater response"},
      {"no signature", R"({"version":"0.3.0","platforms":{"linux-x86_64":{"url":"b"}}})",
       "the `signature` field was not set on the updater response"},
      {"same version", R"({"version":"0.2.58","url":"u","signature":"s"})", "none"},
      {"older version", R"({"version":"0.2.9","url":"u","signature":"s"})", "none"},
      {"build metadata only", R"({"version":"0.2.58+b2","url":"u","signature":"s"})", "none"},
      {"leading v", R"({"version":"v0.3.0","url":"u","signature":"s"})", "u|s"},
      {"good date",
       R"({"version":"0.3.0","url":"u","signature":"s","pub_date":"2026-12-01T10:00:00Z"})", "u|s"},
      {"bad date", R"({"version":"0.3.0","url":"u","signature":"s","pub_date":"yesterday"})",
       "invalid value for `pub_date`: yesterday"},
      {"not semver", R"({"version":"../x","url":"u","signature":"s"})",
       "invalid value for `version`: not a semantic version (bad number): ../x"},
      {"not JSON", "<html>", "the update server's answer is not JSON: …"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto read = read_manifest(c.body, platform, "0.2.58");
    std::string outcome;
    // A success may still hold nothing, so the error is ruled out before the inner optional is
    // looked at.
    if (!read)
      outcome = read.error();
    else if (!*read)
      outcome = "none";
    else
      outcome = (*read)->url + "|" + (*read)->signature;
    // The ellipsis takes three bytes in UTF-8; without them the rest is compared as a prefix, and
    // the text after it may vary.
    if (c.outcome.ends_with("…"))
      EXPECT_TRUE(outcome.starts_with(c.outcome.substr(0, c.outcome.size() - 3))) << outcome;
    else
      EXPECT_EQ(outcome, c.outcome);
  }
}

}  // namespace
}  // namespace larko::updater
