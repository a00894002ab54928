#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <stop_token>
#include <string>
#include <vector>

#include "core/env.h"

namespace larko::support {

/// What a program said within its time.
struct ProgramOutput {
  std::string text;       ///< standard output and error together, capped
  bool finished = false;  ///< false: it was ended at its time limit
  int exit_status = -1;   ///< when it exited (not killed by a signal)
};

struct DiskSpace {
  std::uint64_t free_bytes = 0;  ///< what this user may still write
  std::uint64_t total_bytes = 0;
};

/// The libraries whose versions the bundle reports.
enum class Library { kWebKitGtk, kGtk };

/// What the support bundle learns from the machine other than by reading
/// files: the programs it asks (Node.js, xrandr), the window libraries'
/// versions, a file system's space and the kernel. The real one is
/// RealSystemProbe; tests give a fake.
class SystemProbe {
 public:
  virtual ~SystemProbe() = default;
  /// Runs `program` (a path, or a name looked up in PATH) with `args`, its
  /// input empty, for at most `limit`. The error says why it could not
  /// start ("No such file or directory").
  virtual std::expected<ProgramOutput, std::string> run(const std::string& program,
                                                        const std::vector<std::string>& args,
                                                        std::chrono::milliseconds limit) = 0;
  /// The version of `library` as this process can load it ("2.44.1"), or
  /// why it cannot be told.
  virtual std::expected<std::string, std::string> library_version(Library library) = 0;
  virtual std::expected<DiskSpace, std::string> disk_space(const std::filesystem::path& path) = 0;
  /// The kernel: uname's system, release, version and machine.
  virtual std::string kernel() = 0;
};

/// Most a program's output may add to the bundle.
inline constexpr std::size_t kMaxProgramOutput = 64 * 1024;

/// The machine itself. Programs run with this process's environment less
/// LARKO_SHELL_KEY, so that nothing they print can carry the key. The
/// window libraries are loaded only when their versions are asked for,
/// never at start: a library the process holds already is asked, otherwise
/// it is loaded for the question (and stays loaded). Once `stop` is
/// requested, a program that runs is ended at once and none is waited for.
class RealSystemProbe final : public SystemProbe {
 public:
  explicit RealSystemProbe(std::stop_token stop = {}) : stop_(std::move(stop)) {}
  std::expected<ProgramOutput, std::string> run(const std::string& program,
                                                const std::vector<std::string>& args,
                                                std::chrono::milliseconds limit) override;
  std::expected<std::string, std::string> library_version(Library library) override;
  std::expected<DiskSpace, std::string> disk_space(const std::filesystem::path& path) override;
  std::string kernel() override;

 private:
  std::stop_token stop_;
};

}  // namespace larko::support
