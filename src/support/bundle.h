#pragma once

// The support bundle: one .tar.gz that tells support what this till is and
// what happened on it. It holds the versions (shell, WebKitGTK, GTK,
// Node.js, the operating system), the screens, the configuration and the
// agent's runtime file with their secrets masked, the tails of the agent's,
// the updater's, the applier's and the shell's own logs and of the shell's
// exits, the update records, the desktop entries and the free space of the
// updates folder's file system; and an index that says what each file is,
// or why it is missing. It never holds the shell key (which only lives in
// the shell's memory and the agent's environment, neither of which it
// reads) nor anything of the agent's environment.

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/env.h"
#include "support/system_probe.h"
#include "support/tar_gz.h"

namespace larko::support {

/// Where the keeper notes each end of the shell, in the data root.
inline constexpr char kShellExitsLogName[] = "shell-exits.log";

/// How much of each log the bundle keeps: its last bytes, from a line start.
inline constexpr std::size_t kMaxLogTail = 256 * 1024;
/// Largest record, desktop entry or system file the bundle takes.
inline constexpr std::size_t kMaxSmallFile = 64 * 1024;
/// How long a program the bundle asks (Node.js, xrandr) may take.
inline constexpr std::chrono::milliseconds kProgramTimeLimit{5000};
/// Bundles the default folder keeps, the newest; older ones are removed.
inline constexpr std::size_t kKeptBundles = 5;

/// What a bundle is made from.
struct BundleRequest {
  const Machine& machine;
  /// This build's version.
  std::string version;
  /// Who makes it, for the index ("larko-support", "the till app").
  std::string made_by;
  /// The folder of the shell's executable, where `node` lies.
  std::filesystem::path program_dir;
  /// Where the bundle goes; nothing: default_bundle_dir, which keeps only
  /// the newest kKeptBundles.
  std::optional<std::filesystem::path> output_dir;
  /// Texts hidden wherever they occur besides those found in the
  /// configuration (the shell gives its current shell key).
  std::vector<std::string> secrets;
  std::chrono::system_clock::time_point now = std::chrono::system_clock::now();
};

/// cache home/larko/support; an empty path without a home folder.
std::filesystem::path default_bundle_dir(const Environment& env);

/// The files of the bundle, in the order they are packed, each already
/// masked and scrubbed; "index.txt" comes first. A missing or unreadable
/// source is a line of the index, never an error.
std::vector<ArchiveFile> gather_bundle(const BundleRequest& request, SystemProbe& probe);

/// Gathers the bundle and writes it as "larko-support-{device}-{UTC date and
/// time}.tar.gz" (mode 0600; a number is added when the name is taken) in
/// the output folder, made when missing. The file takes its name only once
/// it is whole. Gives its path, or a sentence that says why it could not be
/// written.
std::expected<std::filesystem::path, std::string> make_bundle(const BundleRequest& request,
                                                              SystemProbe& probe);

}  // namespace larko::support
