#include "shell/bridge.h"

#include <gtest/gtest.h>

namespace larko {
namespace {

TEST(BridgeFrame, TheTokenIsWhatComesBeforeTheFirstLineFeed) {
  struct Case {
    const char* message;
    const char* token;
    const char* call;
  };
  for (const Case& c : std::vector<Case>{
           {"abc\n{\"id\":1}", "abc", "{\"id\":1}"},
           {"abc\n{\"a\":\"x\ny\"}", "abc", "{\"a\":\"x\ny\"}"},  // later line feeds are the call's
           {"\n{\"id\":1}", "", "{\"id\":1}"},
           {"{\"id\":1}", "", "{\"id\":1}"},  // no token at all
           {"", "", ""},
       }) {
    const BridgeFrame frame = read_bridge_frame(c.message);
    EXPECT_EQ(frame.token, c.token) << c.message;
    EXPECT_EQ(frame.call, c.call) << c.message;
  }
}

TEST(BridgeCaller, OnlyTheDocumentShownNowHasAnAddress) {
  const ShownDocument shown{"t-now", "http://127.0.0.1:7101/"};
  struct Case {
    const char* what;
    const char* token;
    std::optional<ShownDocument> shown;
    bool current;
  };
  const Case cases[] = {
      {"the document shown", "t-now", shown, true},
      {"a document replaced since", "t-old", shown, false},
      {"no token", "", shown, false},
      {"the window is gone", "t-now", std::nullopt, false},
      {"a document not yet given a token", "", ShownDocument{"", "about:blank"}, false},
  };
  for (const Case& c : cases) {
    const PageCaller caller = bridge_caller("main", BridgeFrame{c.token, "{}"}, c.shown);
    EXPECT_EQ(caller.label, "main") << c.what;
    EXPECT_EQ(caller.current_document, c.current) << c.what;
    EXPECT_EQ(caller.page_url, c.current ? std::optional<std::string>(shown.url) : std::nullopt)
        << c.what;
    EXPECT_EQ(caller.document, c.token) << c.what << ": its calls are counted by its token";
  }
}

TEST(MayOpen, TheEmbeddedPagesOpenOnlyFromThemselvesOrTheShell) {
  struct Case {
    const char* what;
    const char* target;
    const char* shown;
    const char* shell_navigation;
    bool allowed;
    const char* navigation_after;
  };
  const Case cases[] = {
      {"a web page to the web", "https://cloud.example/", "http://127.0.0.1:7101/", "", true, ""},
      {"the setup page to the splash", "larko://app/index.html", "larko://app/setup.html", "", true, ""},
      {"the first page of a new window", "larko://app/index.html", "", "", true, ""},
      {"a web page to the setup page", "larko://app/setup.html", "http://127.0.0.1:7101/", "", false, ""},
      {"the shell's own navigation", "larko://app/index.html", "http://127.0.0.1:7101/",
       "larko://app/index.html", true, ""},
      {"a page racing the shell's navigation elsewhere", "larko://app/setup.html",
       "http://127.0.0.1:7101/", "larko://app/index.html", false, "larko://app/index.html"},
  };
  for (const Case& c : cases) {
    std::string navigation = c.shell_navigation;
    EXPECT_EQ(may_open(c.target, c.shown, navigation), c.allowed) << c.what;
    EXPECT_EQ(navigation, c.navigation_after) << c.what;
  }
}

}  // namespace
}  // namespace larko
