#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.h"
#include "core/env.h"

namespace larko::updater {

/// The two-stage applier of Windows installations. The first stage copies
/// the shell and the waiting release into a stage directory and starts the
/// copy as the second stage, which waits for the shell to end, runs the
/// release's installer silently and starts the shell again through a
/// scheduled task. Both stages write their lines to "apply.log".

inline constexpr char kApplyLogFile[] = "apply.log";
/// The shell's executable name as the system tools see it.
inline constexpr char kShellImage[] = "larko.exe";
/// The scheduled task that starts the shell.
inline constexpr char kLaunchTask[] = "larko-launch";

/// One program for the tool runner.
struct ToolCommand {
  std::filesystem::path program;
  std::vector<std::string> args;
  /// "NAME=value" items set on top of this process's environment.
  std::vector<std::string> env;
};

/// How a program ended.
struct ToolRun {
  std::optional<int> code;  ///< the exit code, when it exited
  std::string status;       ///< how it ended otherwise ("signal 9")
  std::string output;       ///< what it wrote to standard output

  bool success() const { return code == 0; }
};

/// The applier's only way to run programs: the system tools and the
/// installer. Runs a program, waits for it and tells how it ended; the
/// error is the system's text for why it could not start.
class ToolRunner {
 public:
  virtual ~ToolRunner() = default;
  virtual std::expected<ToolRun, std::string> run(const ToolCommand& command) = 0;
};

/// Spawns the program with standard input from nothing and standard output
/// into an unnamed temporary file, so a process the program leaves behind
/// cannot hold the applier up by keeping a pipe open.
class ProcessToolRunner final : public ToolRunner {
 public:
  std::expected<ToolRun, std::string> run(const ToolCommand& command) override;
};

/// What both stages work with. The runner and the clock are borrowed: the
/// clock gives the time the second stage waits for the shell and the time
/// the stage directory is named for, so that the 60-second limit is checked
/// without waiting and a test knows the name the first stage will take.
/// Not an UpdateContext: the stages run as processes of their own, built
/// from their own environment and arguments, never ask the update server
/// and need the system folder and a tool runner instead of an http client,
/// an application image or a platform.
struct ApplyContext {
  std::filesystem::path updates;      ///< the updates directory
  std::filesystem::path system_root;  ///< %SystemRoot%
  std::filesystem::path executable;   ///< the running executable; empty when unknown
  /// The program the installer must match in format and processor: the
  /// running executable in a real run.
  std::filesystem::path reference_program;
  std::string running_version;  ///< this executable's own version
  std::string public_key;       ///< the trusted minisign public key (base64)
  ToolRunner* runner = nullptr;
  Clock* clock = nullptr;
};

/// The context of a real run, read from `env`: updates_dir(env), `SystemRoot`
/// ("C:\Windows" when unset), this process's executable (also the reference
/// program), this build's version ("0.0.0" when it has none), the real runner
/// and clock, and `public_key`. The system tools are run from `SystemRoot`,
/// so anything but an absolute path on a drive ("C:\Windows", "D:/Windows")
/// is refused: a relative one would find them in the working directory, a
/// UNC one on another machine. No updates directory (no home folder) is
/// refused too, since the log would land in the working directory.
std::expected<ApplyContext, std::string> process_apply_context(const Environment& env,
                                                               std::string_view public_key);

/// The refusal both applier run modes answer with where they do not run.
inline constexpr char kApplierRefusal[] =
    "the update applier runs only on Windows; this till updates itself from the till app";

/// The executable's run modes "--apply-update" and "--apply-update-stage2",
/// with the process's own context. Only Windows installations are updated
/// this way; elsewhere both write kApplierRefusal to standard error and end
/// with 1, having run, written and logged nothing.
int apply_update_mode(std::string_view public_key);
int apply_update_stage2_mode(const std::filesystem::path& stage, std::string_view install,
                             std::string_view public_key);

/// First stage ("--apply-update"): prepares the stage directory
/// %SystemRoot%\Temp\larko-update-{pid}-{nanoseconds}, new and private to
/// this account (anything already at that name is refused), and starts the
/// second stage from it without waiting. 0 once it has started, 1 on failure
/// ("stage 1 failed: {}" in the apply log, and a failure record).
int run_apply_update(const ApplyContext& context);

/// Second stage ("--apply-update-stage2 STAGE INSTALL"): copies the staged
/// installer to a new private file in the stage, verifies the bytes it wrote
/// (signature, version, and a program of the reference program's kind), and
/// only then waits for the shell to end, stops the device agent running
/// from `install`, runs that copy and starts the shell again. 0 when
/// installed, 1 when not ("not installed: {}" and a failure record).
int run_apply_update_stage2(const std::filesystem::path& stage, std::string_view install,
                            const ApplyContext& context);

/// Waits up to 60 seconds, in steps of half a second, while tasklist lists
/// the shell, then ends it with taskkill. A tasklist that cannot run counts
/// as the shell having ended.
void wait_for_shell(const ApplyContext& context);

/// The PowerShell command that force-stops every node process whose
/// executable lies inside the folder `install`. The folder enters only as a
/// single-quoted literal with a trailing "\", so it can neither change the
/// command nor match a sibling folder that shares its prefix. Nothing for a
/// folder that names no directory (empty), which would match every program.
std::optional<std::string> agent_stop_command(std::string_view install);

}  // namespace larko::updater
