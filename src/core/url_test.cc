/*
 * Checks that parse_url splits an address into its parts and refuses text that is not an absolute
 * URL.
 */
#include "core/url.h"

#include <gtest/gtest.h>

namespace larko {
namespace {

TEST(Url, ReadsTheParts) {
  auto url = parse_url("HTTP://127.0.0.1:7101/kds?agent=7101&stations=a,b");
  ASSERT_TRUE(url);
  EXPECT_EQ(url->scheme, "http");
  EXPECT_EQ(url->host, "127.0.0.1");
  EXPECT_EQ(url->port, 7101);
  EXPECT_EQ(url->path, "/kds");
  EXPECT_EQ(url->query, "agent=7101&stations=a,b");
  // A missing port is reported as none, not as 80.
  EXPECT_EQ(parse_url("http://127.0.0.1/")->port, std::nullopt);
  EXPECT_FALSE(parse_url("not a url"));
  EXPECT_FALSE(parse_url("/relative"));
  EXPECT_NE(parse_url_error("not a url"), "");
}

}  // namespace
}  // namespace larko
