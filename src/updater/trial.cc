/*
 * Keeps the record of a newly swapped-in release and decides at start-up whether it stays or the
 * image it replaced comes back. The state lives in small files in the updates directory, so it
 * outlasts the process: begin_trial opens a trial, confirm_trial marks it as proven, and
 * settle_trial reads both marks, then closes the trial, counts the start or calls roll_back.
 * begin_trial has to run before the new image takes its name, and settle_trial before any part of
 * start-up that a bad release could fail in. A file lock keeps a start beside a running trial
 * shell out of the count.
 */
#include "updater/trial.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

#include "core/json.h"
#include "updater/failure.h"
#include "updater/records.h"
#include "updater/settings.h"

namespace larko::updater {
namespace {

// Records are a few hundred bytes; a start list stays short.
constexpr std::size_t kMaxRecordBytes = 64 * 1024;
constexpr std::size_t kKeptStarts = 8;

// The keys must match those read_trial looks up: without version, previous or image it reports no
// trial, and without starts the count begins again.
Json trial_json(const Trial& trial) {
  return Json{{"image", trial.image},
              {"previous", trial.previous},
              {"starts", trial.starts},
              {"version", trial.version}};
}

std::expected<void, FileError> write_trial(const std::filesystem::path& updates,
                                           const Trial& trial) {
  return write_file_atomic(updates / kTrialFile, to_pretty_json(trial_json(trial)));
}

std::optional<std::string> read_small_text(const std::filesystem::path& path) {
  auto text = read_record_file(path, kMaxRecordBytes);
  if (!text) return std::nullopt;
  return *text;
}

// The result is dropped, so callers can remove marks that may never have been written.
void remove_file(const std::filesystem::path& path) { ::unlink(path.c_str()); }

// The lock of the shell on trial; nothing when another shell holds it.
std::optional<UniqueFd> take_trial_lock(const std::filesystem::path& updates) {
  // O_CLOEXEC keeps the descriptor out of a program this shell launches, which would otherwise go
  // on holding the lock after the shell ended.
  UniqueFd fd(::open((updates / kTrialLockFile).c_str(),
                     O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY, 0666));
  if (!fd) return UniqueFd();  // cannot lock: count the start anyway
  // The lock belongs to the open descriptor, not to the file on disk: it ends when the shell exits
  // or crashes, and the file left behind blocks nobody.
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) return std::nullopt;
    return UniqueFd();
  }
  return fd;
}

// Puts the previous image back and records why; the trial is over.
TrialStart roll_back(const std::filesystem::path& updates, const Trial& trial, bool restart,
                     const std::filesystem::path& log) {
  TrialStart start;
  start.kind = TrialStart::Kind::kRolledBack;
  start.image = trial.image;
  start.message = rolled_back_message(trial.previous);
  const std::filesystem::path previous = previous_image(trial.image);
  // Both names are in one directory, so a successful rename replaces the image in one step and the
  // name is never missing in between.
  if (::rename(previous.c_str(), trial.image.c_str()) != 0) {
    // Nothing to put back: the trial version stays, and is not counted again.
    start.message = "the new version did not start, and the previous one cannot be put back (" +
                    previous.string() + ": " + system_error_text(errno) + ")";
    restart = false;
  }
  start.restart = restart;
  log_update(log, start.message);
  record_failure(updates, trial.version, start.message);
  (void)write_file_atomic(updates / kRolledBackFile,
                          to_pretty_json(Json{{"version", trial.version}}));
  // A pending record for another version is left alone, so a newer download survives this
  // rollback.
  if (auto pending = read_pending(updates); pending && pending->version == trial.version) {
    remove_pending(updates);
    remove_file(release_path(updates, trial.version));
  }
  remove_file(updates / kTrialFile);
  remove_file(updates / kConfirmedFile);
  return start;
}

}  // namespace

std::filesystem::path previous_image(const std::filesystem::path& image) {
  return image.string() + ".previous";
}

std::expected<void, FileError> begin_trial(const std::filesystem::path& updates,
                                           const Trial& trial) {
  // A confirmation left from before could name this same version and would end the new trial at
  // its first start.
  remove_file(updates / kConfirmedFile);
  return write_trial(updates, trial);
}

void drop_trial(const std::filesystem::path& updates) { remove_file(updates / kTrialFile); }

std::optional<Trial> read_trial(const std::filesystem::path& updates) {
  auto text = read_small_text(updates / kTrialFile);
  if (!text) return std::nullopt;
  auto json = parse_json(*text);
  if (!json) return std::nullopt;
  auto version = string_member(*json, "version");
  auto previous = string_member(*json, "previous");
  auto image = string_member(*json, "image");
  if (!version || !previous || !image || image->empty()) return std::nullopt;
  Trial trial{*version, *previous, *image, {}};
  // A missing or malformed start list does not void the trial; entries that are not unsigned
  // integers are skipped.
  if (auto starts = json->find("starts"); starts != json->end() && starts->is_array())
    for (const Json& at : *starts)
      if (is_unsigned_integer(at)) trial.starts.push_back(at.get<std::uint64_t>());
  return trial;
}

void confirm_trial(const std::filesystem::path& updates, std::string_view running) {
  auto trial = read_trial(updates);
  if (!trial || trial->version != running) return;
  // A missing file reads as nullopt, which equals no version, so the first call writes and later
  // ones leave the file untouched.
  if (read_small_text(updates / kConfirmedFile) == trial->version) return;
  (void)write_file_atomic(updates / kConfirmedFile, trial->version);
}

std::optional<std::string> rolled_back_version(const std::filesystem::path& updates) {
  auto text = read_small_text(updates / kRolledBackFile);
  if (!text) return std::nullopt;
  auto json = parse_json(*text);
  if (!json) return std::nullopt;
  return string_member(*json, "version");
}

void forget_rolled_back(const std::filesystem::path& updates) {
  remove_file(updates / kRolledBackFile);
}

std::string rolled_back_message(std::string_view previous) {
  return "the new version did not start: rolled back to " + std::string(previous);
}

// The caller has to keep the returned lock for as long as the shell runs; once it is released, a
// second start is counted.
TrialStart settle_trial(const std::filesystem::path& updates, std::string_view running,
                        std::uint64_t now, const std::filesystem::path& log) {
  std::optional<Trial> trial = read_trial(updates);
  if (!trial) return {};
  if (read_small_text(updates / kConfirmedFile) == trial->version) {
    // Confirmed: the trial is over; the previous image stays for support.
    remove_file(updates / kTrialFile);
    // Removed second: with the confirmation gone and the trial record still there, the next start
    // would take a proven release for an open trial.
    remove_file(updates / kConfirmedFile);
    return {};
  }
  std::optional<UniqueFd> lock = take_trial_lock(updates);
  if (!lock) return {};  // the shell on trial runs: this start is handed to it

  // Decided after the lock, since another version started beside a live trial shell must not undo
  // the trial.
  if (running != trial->version) return roll_back(updates, *trial, false, log);

  // Testing at > now first drops stamps from before the clock was set back, and keeps the unsigned
  // subtraction from wrapping. With starts at T and T+300, a start at T+600 drops T and makes two;
  // at T+599 both stay and it makes three.
  std::erase_if(trial->starts, [now](std::uint64_t at) {
    return at > now || now - at >= kTrialStartWindow;
  });
  trial->starts.push_back(now);
  // The current start is already in the list, so the third start itself rolls back instead of
  // running once more.
  if (trial->starts.size() >= kTrialStartLimit) return roll_back(updates, *trial, true, log);
  if (trial->starts.size() > kKeptStarts) trial->starts.erase(trial->starts.begin());
  (void)write_trial(updates, *trial);
  TrialStart start;
  start.kind = TrialStart::Kind::kOnTrial;
  start.lock = std::move(*lock);
  return start;
}

}  // namespace larko::updater
