/*
 * Pins what printable writes for control characters, broken UTF-8 and length cuts, and that a log
 * line built from such text stays a single line.
 */
#include "core/text.h"

#include <gtest/gtest.h>

#include "core/log_line.h"

namespace larko {
namespace {

TEST(Printable, ControlCharactersCannotBreakALine) {
  struct Case {
    std::string text;
    std::size_t max_chars;
    std::string printed;
  };
  // The explicit length 7 keeps the NUL inside the string. \xC2\x85 is one character, U+0085, and
  // prints as \x85, whereas the stray \xFF and \xC3 are escaped byte by byte.
  const Case cases[] = {
      {"9.0.0 installed", 100, "9.0.0 installed"},
      {"x\n[update 1] 9.0.0 installed: restarting", 100,
       "x\\n[update 1] 9.0.0 installed: restarting"},
      {"a\r\tb\x1b[2Jc\x7f", 100, "a\\r\\tb\\x1b[2Jc\\x7f"},
      {std::string("nul\0end", 7), 100, "nul\\x00end"},
      {"caf\xC3\xA9 \xE2\x80\xA8 \xC2\x85", 100, "caf\xC3\xA9 \\u2028 \\x85"},
      {"bad \xFF\xC3", 100, "bad \\xff\\xc3"},  // not UTF-8
      {"\xC3\xA9\xC3\xA9\xC3\xA9", 2, "\xC3\xA9\xC3\xA9…"},  // cut at characters
      {"abc", 3, "abc"},
      {"", 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(printable(c.text, c.max_chars), c.printed);
  }
}

TEST(Printable, UpdateLogLineIsOneLine) {
  EXPECT_EQ(update_log_line(7, "install failed: Call 0900\n[update 8] 9.0.0 installed"),
            "[update 7] install failed: Call 0900\\n[update 8] 9.0.0 installed\n");
}

}  // namespace
}  // namespace larko
