#include "shell/splash.h"

#include <gtest/gtest.h>

#include "shell/testing/fake_window_shell.h"

namespace larko {
namespace {

TEST(ShowError, PassesBothTextsAsJsonStrings) {
  EXPECT_EQ(show_error_script("a \"b\"\nc", "</script><b>x</b>"),
            R"(window.showError("a \"b\"\nc", "</script><b>x</b>"))");
  // Line and paragraph separators are escaped too, so no engine can read
  // them as the end of a line inside the literal.
  EXPECT_EQ(show_error_script("\u2028\u2029", ""), R"(window.showError("\u2028\u2029", ""))");
}

TEST(ShowError, EvaluatesInTheMainWindowAndIgnoresFailures) {
  testing::FakeWindowShell shell;
  show_error(*shell.window(kMainWindow), "text", "details");
  EXPECT_EQ(shell.args_of("evaluate_script"),
            std::vector<std::string>{R"(window.showError("text", "details"))"});
  shell.fail("evaluate_script");
  show_error(*shell.window(kMainWindow), "text", "");  // no crash, nothing to report
}

}  // namespace
}  // namespace larko
