/*
 * Turns the error text of a failed installation into a short reason for the till screen and keeps
 * the latest one as a JSON record in the updates directory. The InstallFailure factories and
 * write_last_failure take their reason from classify_failure, except for an unreadable server
 * answer, whose reason is fixed. record_failure stores the record, and read_last_failure later
 * weighs it against the running version and the pending update, deleting it once it has nothing
 * more to say.
 */
#include "updater/failure.h"

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cctype>
#include <cerrno>

#include "core/files.h"
#include "core/log_line.h"
#include "core/text.h"
#include "updater/records.h"
#include "updater/version.h"

namespace larko::updater {
namespace {

// A real record is well under a kilobyte.
constexpr std::size_t kMaxRecordBytes = 64 * 1024;
constexpr std::size_t kMaxReasonChars = 120;

// A row with fewer than five needles leaves the rest empty. contains_any has to skip those, since
// an empty needle is found in every text and the first row would always win.
struct ReasonRow {
  std::array<std::string_view, 5> needles;
  std::string_view reason;
};

// Tested in order on the lower-cased text; the first row that matches wins.
// "os error 5)" keeps its parenthesis so that os error 50 and the like miss.
constexpr ReasonRow kReasonsBeforeExitCode[] = {
    // First: the processor it names could look like any other row.
    {{"not a program for this till"}, "the release is not made for this till"},
    {{"no space left", "disk full", "not enough space", "os error 28", "os error 112"},
     "disk full"},
    {{"read-only file system", "os error 30"}, "the app's disk is read-only"},
    {{"permission denied", "access is denied", "os error 13", "os error 5)"},
     "no permission to replace the app"},
    {{"signature", "public key"}, "installer signature check failed"},
};
constexpr std::string_view kExitCodeMarkers[] = {"exit code", "with code", "exit status"};

bool contains_any(std::string_view text, const std::array<std::string_view, 5>& needles) {
  for (std::string_view needle : needles)
    if (!needle.empty() && text.find(needle) != std::string_view::npos) return true;
  return false;
}

// The code after the first marker that is followed by one: spaces and
// colons skipped, then the longest run of digits and "-".
std::optional<std::string_view> exit_code(std::string_view lower) {
  // Markers are tried in array order, not in the order they stand in the text, and only the first
  // occurrence of each is looked at. With "exit status: 127" the colon and space are skipped and
  // "127" is returned.
  for (std::string_view marker : kExitCodeMarkers) {
    std::size_t at = lower.find(marker);
    if (at == std::string_view::npos) continue;
    at += marker.size();
    while (at < lower.size() && (lower[at] == ' ' || lower[at] == ':')) ++at;
    std::size_t end = at;
    while (end < lower.size() &&
           (std::isdigit(static_cast<unsigned char>(lower[end])) || lower[end] == '-'))
      ++end;
    // A marker with no number behind it gives way to the next one: "exit code unknown, exit status
    // 2" yields "2". The result points into the caller's text, so that text must outlive it.
    if (end > at) return lower.substr(at, end - at);
  }
  return std::nullopt;
}

}  // namespace

std::string classify_failure(std::string_view error) {
  const std::string lower = ascii_lower(error);
  for (const ReasonRow& row : kReasonsBeforeExitCode)
    if (contains_any(lower, row.needles)) return std::string(row.reason);
  // Runs after the table so that a known cause beats a bare number: "disk full, exit code 1"
  // becomes "disk full".
  if (auto code = exit_code(lower)) return "the installer exited with code " + std::string(*code);
  if (lower.find("no longer offered") != std::string::npos)
    return "the release is no longer offered";
  // The till screen shows it: one short line, whatever the text held.
  return printable(trim_space(error), kMaxReasonChars);
}

// Uses lstat because stat would follow the link and describe its target. Any error other than a
// missing path counts as a link, so callers refuse what they cannot inspect.
bool not_symlink(const std::filesystem::path& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return errno == ENOENT;
  return !S_ISLNK(st.st_mode);
}

InstallFailure InstallFailure::passing(std::string text) {
  // Classified before the return, because the next line moves `text` away.
  std::string reason = classify_failure(text);
  return InstallFailure{std::move(text), std::move(reason), false};
}

InstallFailure InstallFailure::never_installs(std::string text) {
  std::string reason = classify_failure(text);
  return InstallFailure{std::move(text), std::move(reason), true};
}

InstallFailure InstallFailure::unreadable_answer(std::string text) {
  return InstallFailure{std::move(text), std::string(kUnreadableAnswer), false};
}

void write_last_failure(const std::filesystem::path& updates, std::string_view version,
                        std::string_view error) {
  record_failure(updates, version, classify_failure(error));
}

void record_failure(const std::filesystem::path& updates, std::string_view version,
                    std::string_view reason) {
  const std::filesystem::path path = updates / kLastFailureFile;
  // Checked before create_dir_all, which could otherwise create directories through a link. Paths
  // that do not exist yet pass, so the first failure on a new till is still recorded.
  if (!not_symlink(updates) || !not_symlink(updates.parent_path()) || !not_symlink(path)) return;
  (void)create_dir_all(updates);
  const LastFailure failure{std::string(version), unix_seconds(), printable(reason)};
  // The atomic write replaces a link that appears meanwhile, never follows it.
  (void)write_file_atomic(path, to_pretty_json(last_failure_json(failure)));
}

std::optional<LastFailure> read_last_failure(const std::filesystem::path& updates,
                                             std::string_view running) {
  const std::filesystem::path path = updates / kLastFailureFile;
  auto text = read_record_file(path, kMaxRecordBytes);
  if (!text) return std::nullopt;
  auto json = parse_json(*text);
  if (!json) return std::nullopt;
  auto version = string_member(*json, "version");
  if (!version) return std::nullopt;

  const auto pending = read_pending(updates);
  // With 1.4.2 running, a record for 1.5.0 matters while nothing or 1.5.0 is pending. It goes once
  // 1.5.0 runs or 1.6.0 is pending.
  const bool matters =
      loosely_newer(*version, running) && (!pending || pending->version == *version);
  if (!matters) {
    ::unlink(path.c_str());
    return std::nullopt;
  }
  LastFailure failure{*version, 0, string_member(*json, "reason").value_or("unknown")};
  if (auto at = json->find("at"); at != json->end() && is_unsigned_integer(*at))
    failure.at = at->get<std::uint64_t>();
  return failure;
}

// read_last_failure looks these keys up by name, so renaming `version` would make records already
// on disk read as nothing.
Json last_failure_json(const LastFailure& failure) {
  return Json{{"at", failure.at}, {"reason", failure.reason}, {"version", failure.version}};
}

}  // namespace larko::updater
