#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>

#include "core/clock.h"
#include "updater/feed.h"
#include "updater/http.h"

namespace larko::updater {

/// How far the updater's transfers and downloads may go. Every one has a
/// default fit for a till; tests make them small.
struct UpdateLimits {
  /// The update server's answer (a manifest).
  HttpLimits manifest;
  /// A release: 1 GiB at most, an hour in all, at least 4 KiB/s over a minute.
  HttpLimits release{.total = std::chrono::hours(1),
                     .low_speed_bytes = 4096,
                     .low_speed_time = std::chrono::seconds(60),
                     .max_bytes = std::size_t{1} << 30};
  /// Free space the disk keeps beside a release, at least.
  std::uint64_t space_margin = std::uint64_t{32} << 20;
  /// How often a download cut off midway is resumed within one check.
  int resume_attempts = 4;
};

/// The facts every part of the updater works with: the check, the
/// installer and both loops. The application builds it once, from what it
/// read of the machine as it started, and hands it down as
/// `const UpdateContext&`; nothing below reads the process environment
/// again. The handles are borrowed: their owner keeps them until the
/// updater thread has been joined. What changes from one call to the next
/// (the settings with the store found for a check, the pending record) is
/// an argument of that call instead.
///
/// The Windows applier's run modes have a context of their own
/// (ApplyContext): they run as a separate process that reads its own
/// environment and arguments, never talks to the update server, and needs
/// the system folder and a tool runner instead.
struct UpdateContext {
  std::filesystem::path updates;  ///< the updates folder
  std::filesystem::path log;      ///< the update log
  /// The application image the shell runs from (`APPIMAGE`); nothing when
  /// it was installed some other way, and then the system's package manager
  /// updates it.
  std::optional<std::string> appimage;
  /// The running program, which a release must match in format and
  /// processor. Through /proc, so it reads as what runs even after the file
  /// under its name was replaced.
  std::filesystem::path executable = "/proc/self/exe";
  std::string running_version;
  /// The trusted minisign public key (base64 of the key file); empty trusts
  /// no release.
  std::string public_key;
  Platform platform = this_platform();
  UpdateLimits limits;
  /// Every request of the updater; used by the updater thread alone.
  HttpClient& http;
  /// The loops' schedule.
  Clock& clock;
  /// The shell's stop, the same the http client ends its transfer on: the
  /// loops end once it is requested.
  std::stop_token stop;

  /// Whether this till downloads and installs releases itself: only an
  /// application image does; another till checks, but leaves new releases
  /// to its package manager.
  bool downloads() const { return appimage.has_value(); }
};

}  // namespace larko::updater
