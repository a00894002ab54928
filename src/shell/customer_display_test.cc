/*
 * Drives customer_display against a FakeWindowShell, which is passed both as the window set and as
 * the displays. The tests set up monitors and window positions, then check the answer and, where
 * order matters, the exact list of recorded calls. Repeated calls on one shell cover the branch
 * for a window that is already open.
 */
#include "shell/customer_display.h"

#include <gtest/gtest.h>

#include "shell/testing/fake_window_shell.h"

namespace larko {
namespace {

using testing::FakeWindowShell;
using Call = FakeWindowShell::Call;

const std::string kPage = "http://127.0.0.1:7101/customer-display";
// kRight starts at x 1920, where kLeft ends, so their origins differ and each can be the other's
// second monitor.
const Monitor kLeft{0, 0, 1920, 1080}, kRight{1920, 0, 1280, 800};

// Passing std::nullopt leaves the "url" key out altogether, which is how the missing address case
// is built.
Json on(std::optional<std::string> url = kPage) {
  Json args = {{"on", true}};
  if (url) args["url"] = *url;
  return args;
}

TEST(CustomerDisplay, OneMonitorOpensAnOrdinaryWindowAndKeepsTheTillFocused) {
  FakeWindowShell shell;
  shell.set_monitors({kLeft}, kLeft);
  shell.set_window_monitor("main", kLeft);
  EXPECT_EQ(customer_display(shell, shell, on()).value(), (Json{{"screen", "window"}}));
  // The whole list is compared, so a stray move_resize or fullscreen_on on a single monitor would
  // fail here.
  EXPECT_EQ(shell.calls(), (std::vector<Call>{{"create_window", "customer", kPage},
                                              {"show", "customer", ""},
                                              {"focus", "main", ""}}));
  // Asked again: one window, and only where it is.
  shell.clear_calls();
  EXPECT_EQ(customer_display(shell, shell, on()).value(), (Json{{"screen", "window"}}));
  EXPECT_TRUE(shell.calls().empty());
}

TEST(CustomerDisplay, SecondMonitorGetsABorderlessFullScreenWindow) {
  FakeWindowShell shell;
  shell.set_monitors({kLeft, kRight}, kLeft);
  shell.set_window_monitor("main", kLeft);
  EXPECT_EQ(customer_display(shell, shell, on()).value(), (Json{{"screen", "second"}}));
  // The order counts: the window is moved while still hidden, shown, made full screen, and only
  // then does the till get the focus back.
  EXPECT_EQ(shell.calls(), (std::vector<Call>{{"create_window", "customer", kPage},
                                              {"move_resize", "customer", "1920,0 1280x800"},
                                              {"show", "customer", ""},
                                              {"fullscreen_on", "customer", "1920,0"},
                                              {"focus", "main", ""}}));
  // From here on the window is open, so the answer follows the monitor it is reported on: kRight
  // gives "second", while the till's own monitor or an unknown one gives "window".
  shell.set_window_monitor("customer", kRight);
  EXPECT_EQ(customer_display(shell, shell, on()).value(), (Json{{"screen", "second"}}));
  shell.set_window_monitor("customer", kLeft);
  EXPECT_EQ(customer_display(shell, shell, on()).value(), (Json{{"screen", "window"}}));
  shell.set_window_monitor("customer", std::nullopt);
  EXPECT_EQ(customer_display(shell, shell, on()).value(), (Json{{"screen", "window"}}));
}

TEST(CustomerDisplay, ClonedMonitorsCountAsOneAndUnknownTillMonitorMeansNoSecond) {
  FakeWindowShell cloned;
  // Both monitors start at 0,0 and differ only in size, so neither counts as second to the other.
  cloned.set_monitors({kLeft, Monitor{0, 0, 1280, 800}}, kLeft);
  cloned.set_window_monitor("main", kLeft);
  EXPECT_EQ(customer_display(cloned, cloned, on()).value(), (Json{{"screen", "window"}}));

  FakeWindowShell unknown;
  // With no monitor known for the till and no primary, there is nothing to compare origins with,
  // so two listed monitors still give an ordinary window.
  unknown.set_monitors({kLeft, kRight}, std::nullopt);
  EXPECT_EQ(customer_display(unknown, unknown, on()).value(), (Json{{"screen", "window"}}));

  FakeWindowShell primary;  // the till's own monitor unknown: the primary stands in
  primary.set_monitors({kLeft, kRight}, kRight);
  EXPECT_EQ(customer_display(primary, primary, on()).value(), (Json{{"screen", "second"}}));
  // The till is taken to be on kRight at 1920,0, so the first monitor with another origin is
  // kLeft, and the window goes to 0,0.
  EXPECT_EQ(primary.args_of("move_resize", "customer"), std::vector<std::string>{"0,0 1920x1080"});
}

TEST(CustomerDisplay, ClosingAnswersClosed) {
  FakeWindowShell shell;
  // Closing when no window is open succeeds and makes no window calls, so it can be repeated.
  EXPECT_EQ(customer_display(shell, shell, {{"on", false}}).value(), (Json{{"screen", "closed"}}));
  EXPECT_TRUE(shell.calls().empty());
  ASSERT_TRUE(customer_display(shell, shell, on()));
  EXPECT_EQ(customer_display(shell, shell, {{"on", false}}).value(), (Json{{"screen", "closed"}}));
  EXPECT_FALSE(shell.has_window("customer"));
}

TEST(CustomerDisplay, RefusesWhatIsNotThisTillsDisplayPage) {
  struct Case {
    Json args;
    std::string error;
  };
  const std::string foreign = "not this till's customer display page";
  // Each row breaks one condition: the address is missing, or its scheme, host, path ending or
  // argument type is wrong. A new shell per row keeps an earlier window from hiding a refusal,
  // since an open window is answered before the address is examined.
  for (const Case& c : std::vector<Case>{
           {on(std::nullopt), "no display address"},
           {on("https://127.0.0.1:7101/customer-display"), foreign},
           {on("http://localhost:7101/customer-display"), foreign},
           {on("http://127.0.0.1:7101/customer-display/"), foreign},
           {on("http://127.0.0.1:7101/other"), foreign},
           {{{"on", "yes"}}, "\"on\" must be true or false"},
           {{{"on", true}, {"url", 5}}, "\"url\" must be text"},
       }) {
    SCOPED_TRACE(c.args.dump());
    FakeWindowShell shell;
    EXPECT_EQ(customer_display(shell, shell, c.args).error(), c.error);
    EXPECT_FALSE(shell.has_window("customer"));
  }
  FakeWindowShell shell;
  auto bad = customer_display(shell, shell, on("not a url"));
  ASSERT_FALSE(bad);
  // Only the prefix is compared, as the rest of the text comes from parse_url_error.
  EXPECT_EQ(bad.error().rfind("bad display address: ", 0), 0u);
  // Another port and a query are accepted: the port is not checked, and the query is not part of
  // the path that is compared.
  EXPECT_TRUE(customer_display(shell, shell, on("http://127.0.0.1:9/customer-display?x=1")));
}

TEST(CustomerDisplay, WindowSystemFailuresAnswerTheirText) {
  FakeWindowShell no_main;
  (void)no_main.window("main")->destroy();
  EXPECT_EQ(customer_display(no_main, no_main, on()).error(), "the till window is not open");

  FakeWindowShell hidden;
  // Creation succeeds and only the show step fails, so the error comes back after the window
  // already exists.
  hidden.fail("show", "cannot show");
  EXPECT_EQ(customer_display(hidden, hidden, on()).error(), "cannot show");
  // It stays open but hidden; the next call reports it as open.
  EXPECT_EQ(customer_display(hidden, hidden, on()).value(), (Json{{"screen", "window"}}));
}

}  // namespace
}  // namespace larko
