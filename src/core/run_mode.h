#pragma once

#include <optional>
#include <span>
#include <string>
#include <variant>

namespace larko {

/// The windowed kiosk shell (no option, or anything not recognised).
struct ShellMode {
  bool operator==(const ShellMode&) const = default;
};

/// "--fingerprint-helper" or "--face-helper" [reader name [device name]].
struct HelperMode {
  enum class Kind { kFingerprint, kFace };
  Kind kind;
  std::optional<std::string> reader;
  std::optional<std::string> device;
  bool operator==(const HelperMode&) const = default;
};

/// "--apply-update": the first stage of the update applier.
struct ApplyUpdateMode {
  bool operator==(const ApplyUpdateMode&) const = default;
};

/// "--apply-update-stage2" stage-dir install-dir.
struct ApplyUpdateStage2Mode {
  std::string stage_dir;
  std::string install_dir;
  bool operator==(const ApplyUpdateStage2Mode&) const = default;
};

using RunMode = std::variant<ShellMode, HelperMode, ApplyUpdateMode, ApplyUpdateStage2Mode>;

/// Chooses the run mode from the process arguments (program name first).
/// Options are compared byte for byte; arguments beyond those a mode uses
/// are ignored.
RunMode choose_run_mode(std::span<const std::string> args);

}  // namespace larko
