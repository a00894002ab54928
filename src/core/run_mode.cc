/*
 * Maps the process arguments to a run mode by looking at the first one after the program name;
 * whatever matches no case falls through to the shell.
 */
#include "core/run_mode.h"

namespace larko {

RunMode choose_run_mode(std::span<const std::string> args) {
  if (args.size() < 2) return ShellMode{};
  const std::string& option = args[1];
  // Absent stays distinct from empty: an argument given as "" is kept.
  auto value = [&](std::size_t i) -> std::optional<std::string> {
    if (i < args.size()) return args[i];
    return std::nullopt;
  };
  if (option == "--fingerprint-helper")
    return HelperMode{HelperMode::Kind::kFingerprint, value(2), value(3)};
  if (option == "--face-helper") return HelperMode{HelperMode::Kind::kFace, value(2), value(3)};
  if (option == "--apply-update") return ApplyUpdateMode{};
  // Without both directories this is not a run mode: the shell starts.
  if (option == "--apply-update-stage2" && args.size() >= 4)
    return ApplyUpdateStage2Mode{args[2], args[3]};
  return ShellMode{};
}

}  // namespace larko
