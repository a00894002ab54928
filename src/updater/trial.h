#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/files.h"
#include "core/unique_fd.h"

namespace larko::updater {

/// A release swapped in is on trial until it has shown its first page (the
/// proven till screen, or the setup or splash page of a device that has no
/// usable configuration). A trial that does not get there is rolled back to
/// the image it replaced, kept beside the image as "{image}.previous".

/// "trial.json" in the updates directory: the release on trial.
inline constexpr char kTrialFile[] = "trial.json";
/// "confirmed" beside it, holding the version, once that version showed its page.
inline constexpr char kConfirmedFile[] = "confirmed";
/// "rolled-back.json": the version last rolled back, not installed again
/// until a newer one is offered.
inline constexpr char kRolledBackFile[] = "rolled-back.json";
/// Locked by the shell on trial for its whole life, so that a second start
/// while it runs (which the first shell takes over) is not counted.
inline constexpr char kTrialLockFile[] = "trial.lock";

/// Starts of the trial version within this many seconds ...
inline constexpr std::uint64_t kTrialStartWindow = 600;
/// ... that end in a rollback.
inline constexpr std::size_t kTrialStartLimit = 3;

struct Trial {
  std::string version;   ///< the release on trial
  std::string previous;  ///< the version it replaced
  std::string image;     ///< the image it was swapped into
  std::vector<std::uint64_t> starts;  ///< Unix seconds of the trial version's starts

  bool operator==(const Trial&) const = default;
};

/// "{image}.previous".
std::filesystem::path previous_image(const std::filesystem::path& image);

/// Records the trial before the new image takes the name, and forgets any
/// earlier confirmation.
std::expected<void, FileError> begin_trial(const std::filesystem::path& updates,
                                           const Trial& trial);
/// Forgets the trial (the swap did not happen after all).
void drop_trial(const std::filesystem::path& updates);
std::optional<Trial> read_trial(const std::filesystem::path& updates);

/// The running version has shown its first page: when it is on trial,
/// "confirmed" is written with its version. Best effort, idempotent.
void confirm_trial(const std::filesystem::path& updates, std::string_view running);

/// The version last rolled back, when there is one.
std::optional<std::string> rolled_back_version(const std::filesystem::path& updates);
/// Forgets it (a newer release is on offer).
void forget_rolled_back(const std::filesystem::path& updates);

/// The message of a rollback, logged and shown as the failure's reason.
std::string rolled_back_message(std::string_view previous);

/// What a start found.
struct TrialStart {
  enum class Kind {
    kNone,        ///< no trial open
    kOnTrial,     ///< this start is the version on trial; `lock` is held
    kRolledBack,  ///< the trial failed and its image was put back
  };
  Kind kind = Kind::kNone;
  /// After a rollback: true when this process is the version rolled back and
  /// must start the restored image instead of going on.
  bool restart = false;
  /// After a rollback: the image, holding the previous version again.
  std::string image;
  std::string message;
  UniqueFd lock;
};

/// The trial check at the very start of shell mode, before the window
/// toolkit (a release that fails there must still be rolled back):
/// - the running version is the one on trial: this start is counted, and
///   the third within 10 minutes rolls back (`restart`: this process must
///   start the image again, which now holds the previous version);
/// - another version runs while a trial is open and unconfirmed (the
///   relaunch started the previous image after the trial version ended):
///   the trial failed, and the previous image is put back in place.
/// A rollback writes the failure record ("the new version did not start:
/// rolled back to {previous}"), the rolled-back version, drops the pending
/// record and the download of that version, and logs the message in `log`.
/// A shell of the trial version that is still running (its lock is held)
/// makes the start count for nothing.
TrialStart settle_trial(const std::filesystem::path& updates, std::string_view running,
                        std::uint64_t now, const std::filesystem::path& log);

}  // namespace larko::updater
