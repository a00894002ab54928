#include "core/log_line.h"

#include <gtest/gtest.h>

#include "testing/temp_dir.h"

namespace larko {
namespace {

using testing::read_text;

TEST(DiagnosticFile, DiagnosticsGoToTheFileOnlyWhileItLives) {
  testing::TempDir dir;
  write_diagnostic("[shell] before");
  {
    DiagnosticFile file(dir / "device" / "shell.log");
    // Open from the start, before its first line.
    EXPECT_EQ(read_text(dir / "device" / "shell.log"), "");
    write_diagnostic("[shell] during");
    {
      // A second one adds no file while the first lives.
      DiagnosticFile second(dir / "other.log");
      write_diagnostic("[shell] with a second");
    }
    write_diagnostic("[shell] after the second");
  }
  write_diagnostic("[shell] after");
  EXPECT_EQ(read_text(dir / "device" / "shell.log"),
            "[shell] during\n[shell] with a second\n[shell] after the second\n");
  EXPECT_FALSE(std::filesystem::exists(dir / "other.log"));

  // Once the first has gone, a new one is the file again.
  DiagnosticFile again(dir / "again.log");
  write_diagnostic("[shell] again");
  EXPECT_EQ(read_text(dir / "again.log"), "[shell] again\n");
}

}  // namespace
}  // namespace larko
