#include "shell/acl.h"

#include <gtest/gtest.h>

namespace larko {
namespace {

TEST(UrlPattern, MatchesOriginExactlyAndPathByGlob) {
  struct Case {
    const char* pattern;
    const char* url;
    bool matches;
  };
  for (const Case& c : std::vector<Case>{
           {"http://127.0.0.1:7101/*", "http://127.0.0.1:7101/", true},
           {"http://127.0.0.1:7101/*", "http://127.0.0.1:7101/kds?agent=7101", true},
           {"http://127.0.0.1:7101/*", "http://127.0.0.1:7101", false},
           {"http://127.0.0.1:7101/*", "http://127.0.0.1:71011/", false},
           {"http://127.0.0.1:7101/*", "http://127.0.0.1:7101@evil.example/", false},
           {"http://127.0.0.1:7101/*", "http://localhost:7101/", false},
           {"http://127.0.0.1:7101/*", "https://127.0.0.1:7101/", false},
           {"larko://app/*", "larko://app/setup.html", true},
           {"larko://app/*", "larko://app.evil/setup.html", false},
           {"larko://app/*", "larko://apps/index.html", false},
           {"larko://app/*.html", "larko://app/a/b.html", true},
           {"larko://app/*.html", "larko://app/a.js", false},
           {"http://*/*", "http://127.0.0.1/", false},  // no wildcard origins
           {"larko://app/*", "", false},
       }) {
    SCOPED_TRACE(std::string(c.pattern) + " " + c.url);
    EXPECT_EQ(url_matches(c.pattern, c.url), c.matches);
  }
}

TEST(AccessControl, AllowsOnlyWhatAMatchingCapabilityGrants) {
  AccessControl acl;
  acl.add({"pages", "main", {"larko://app/*"}, {"allow-setup-context", "allow-setup-save"}});
  acl.add({"agent-ui", "main", {"http://127.0.0.1:7101/*"},
           {"allow-restart-app", "allow-update-now", "deny-update-now"}});
  struct Case {
    const char* command;
    const char* label;
    std::optional<std::string_view> url;
    bool allowed;
  };
  for (const Case& c : std::vector<Case>{
           {"setup_context", "main", "larko://app/setup.html", true},
           {"setup_save", "main", "larko://app/index.html", true},
           {"restart_app", "main", "larko://app/index.html", false},
           {"setup_context", "main", "http://127.0.0.1:7101/", false},
           {"restart_app", "main", "http://127.0.0.1:7101/", true},
           {"restart_app", "customer", "http://127.0.0.1:7101/", false},
           {"restart_app", "main", std::nullopt, false},
           {"update_now", "main", "http://127.0.0.1:7101/", false},  // deny wins
           {"nonsense", "main", "larko://app/index.html", false},
       }) {
    SCOPED_TRACE(std::string(c.command) + " " + std::string(c.url.value_or("(none)")));
    auto refusal = acl.check(c.command, c.label, c.url);
    EXPECT_EQ(!refusal.has_value(), c.allowed);
    if (refusal) {
      EXPECT_EQ(*refusal, "command " + std::string(c.command) + " is not allowed on this page");
    }
  }
}

TEST(AccessControl, APageWithoutAnyAllowedCommandIsToldSo) {
  AccessControl acl;
  acl.add({"pages", "main", {"larko://app/*"}, {"allow-setup-context"}});
  acl.add({"agent-ui", "main", {"http://127.0.0.1:7101/*"}, {"allow-restart-app"}});
  acl.add({"denied", "main", {"http://127.0.0.1:7102/*"}, {"deny-restart-app"}});
  struct Case {
    const char* label;
    const char* url;
    bool grants;
  };
  for (const Case& c : std::vector<Case>{
           {"main", "larko://app/setup.html", true},
           {"main", "http://127.0.0.1:7101/kds", true},
           {"customer", "http://127.0.0.1:7101/customer-display", false},
           {"main", "http://localhost:7101/", false},
           {"main", "http://127.0.0.1:7102/", false},  // only a deny
           {"main", "about:blank", false},
       }) {
    EXPECT_EQ(acl.grants_any(c.label, c.url), c.grants) << c.label << " " << c.url;
  }
}

}  // namespace
}  // namespace larko
