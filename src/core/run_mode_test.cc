/*
 * Runs one table of argument lists through choose_run_mode and compares the whole variant, so both
 * the mode and the strings it carries must match.
 */
#include "core/run_mode.h"

#include <gtest/gtest.h>

namespace larko {
namespace {

TEST(RunMode, ChosenFromTheFirstArgument) {
  using Kind = HelperMode::Kind;
  struct Case {
    std::vector<std::string> args;
    RunMode mode;
  };
  // The near misses (other case, a joined =mock, a leading space, a single dash, an option in
  // second place) give the shell, since only args[1] is compared, byte for byte. An empty reader
  // name stays an empty string, while a missing one is an unset optional.
  const std::vector<Case> cases = {
      {{"larko"}, ShellMode{}},
      {{}, ShellMode{}},
      {{"larko", "--fingerprint-helper"}, HelperMode{Kind::kFingerprint, {}, {}}},
      {{"larko", "--fingerprint-helper", "mock"}, HelperMode{Kind::kFingerprint, "mock", {}}},
      {{"larko", "--fingerprint-helper", "mock", "t1", "extra"},
       HelperMode{Kind::kFingerprint, "mock", "t1"}},
      {{"larko", "--face-helper", "auto"}, HelperMode{Kind::kFace, "auto", {}}},
      {{"larko", "--face-helper", "", ""}, HelperMode{Kind::kFace, "", ""}},
      {{"larko", "--apply-update"}, ApplyUpdateMode{}},
      {{"larko", "--apply-update", "x"}, ApplyUpdateMode{}},
      {{"larko", "--apply-update-stage2", "/s", "/i"}, ApplyUpdateStage2Mode{"/s", "/i"}},
      {{"larko", "--apply-update-stage2", "/s", "/i", "x"}, ApplyUpdateStage2Mode{"/s", "/i"}},
      {{"larko", "--apply-update-stage2", "/s"}, ShellMode{}},
      {{"larko", "--apply-update-stage2"}, ShellMode{}},
      {{"larko", "--Apply-Update"}, ShellMode{}},
      {{"larko", "--APPLY-UPDATE"}, ShellMode{}},
      {{"larko", "--face-helper=mock"}, ShellMode{}},
      {{"larko", " --face-helper"}, ShellMode{}},
      {{"larko", "-fingerprint-helper"}, ShellMode{}},
      {{"larko", "x", "--fingerprint-helper"}, ShellMode{}},
  };
  for (const Case& c : cases) {
    // The empty list and the bare program name have no args[1] to show.
    SCOPED_TRACE(c.args.size() > 1 ? c.args[1] : "(none)");
    EXPECT_EQ(choose_run_mode(c.args), c.mode);
  }
}

}  // namespace
}  // namespace larko
