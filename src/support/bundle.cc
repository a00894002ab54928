/*
 * Collects what support needs from a till (configuration, logs, update records, desktop entries,
 * versions, screens, disk space) and packs it into one .tar.gz. gather() drives the work: each
 * add_ helper reads its source within a size bound and hands a Bundle either the text or a reason
 * for its absence. Secrets found on the way collect in the same Bundle, and finish() scrubs all
 * the texts at the end, so it has to be its last call. make_bundle() then names, packs and writes
 * the result, while gather_bundle() stops at the files in memory.
 */
#include "support/bundle.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <ctime>

#include "core/config.h"
#include "core/crypto.h"
#include "core/files.h"
#include "core/json.h"
#include "core/text.h"
#include "core/unique_fd.h"
#include "core/xdg.h"
#include "shell/desktop_integration.h"
#include "support/built_against.h"
#include "support/masking.h"
#include "updater/apply_windows.h"
#include "updater/failure.h"
#include "updater/records.h"
#include "updater/settings.h"

namespace larko::support {
namespace {

// ---- Reading, bounded ----------------------------------------------------------

/// Whether a link at a file's place is followed: the logs and records lie
/// in folders the shell writes, where a planted link must not lead the
/// bundle to another file; the configuration and desktop entries are read
/// as the shell reads them, links followed.
enum class Links { kFollow, kRefuse };

// What read_bounded took from a file. With `cut` set, `bytes` can be empty: that happens when no
// line break lies within the bound.
struct FileBytes {
  std::string bytes;
  std::uint64_t size = 0;  ///< the whole file's
  bool cut = false;        ///< only its end was read
};

// With O_NOFOLLOW, open fails with ELOOP on a link, and the system's own text for that speaks of
// too many links, which would mislead a reader of the index.
FileError file_error(int code) {
  if (code == ELOOP) return {code, "a link, which is not followed here"};
  return error_from_errno(code);
}

// A regular file's bytes, at most `max_bytes` of them: with `tail` its last
// ones from the first line that begins among them, otherwise the whole file
// or EFBIG.
std::expected<FileBytes, FileError> read_bounded(const std::filesystem::path& path,
                                                 std::size_t max_bytes, Links links, bool tail) {
  // O_NONBLOCK keeps open from waiting on a FIFO that has no writer, so the file type check below
  // is reached. O_NOCTTY keeps a terminal at this path from becoming the process's controlling
  // one.
  int flags = O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
  if (links == Links::kRefuse) flags |= O_NOFOLLOW;
  UniqueFd fd(::open(path.c_str(), flags));
  if (!fd) return std::unexpected(file_error(errno));
  struct stat st;
  // The open descriptor is examined, not the path, so the type and size belong to the very file
  // that is read, even if the path is replaced meanwhile.
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(file_error(errno));
  // Not a FIFO, a device or a folder: nothing that could block or never end.
  if (!S_ISREG(st.st_mode)) return std::unexpected(FileError{EINVAL, "not a regular file"});
  FileBytes file;
  file.size = static_cast<std::uint64_t>(st.st_size);
  // Without `tail` a file over the bound is refused rather than shortened: the JSON readers need
  // the whole text, and half of it would not parse.
  if (file.size > max_bytes && !tail)
    return std::unexpected(FileError{EFBIG, "larger than " + std::to_string(max_bytes) + " bytes"});
  off_t at = 0;
  if (file.size > max_bytes) {
    at = static_cast<off_t>(file.size - max_bytes);
    file.cut = true;
  }
  // The file may grow while it is read: no more than the bound is taken.
  file.bytes.resize(max_bytes);
  std::size_t got = 0;
  // One pread may return less than was asked for, so reading goes on until the bound or the end of
  // the file. A signal (EINTR) only repeats the call, and a file that shrank meanwhile just ends
  // early.
  while (got < max_bytes) {
    const ssize_t n = ::pread(fd.get(), file.bytes.data() + got, max_bytes - got, at);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(file_error(errno));
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
    at += n;
  }
  file.bytes.resize(got);
  // The cut may fall inside a line, so everything through the first line break goes. With a bound
  // of 5, the 9 bytes "aa\nbb\ncc\n" are read from offset 4 as "b\ncc\n", and "cc\n" is kept. If
  // the cut happens to fall on a line start, that whole line goes too.
  if (file.cut) {
    const std::size_t line = file.bytes.find('\n');
    file.bytes.erase(0, line == std::string::npos ? file.bytes.size() : line + 1);
  }
  return file;
}

// ---- The bundle's files and its index ----------------------------------------

class Bundle {
 public:
  // Stores a file and its index line. The index line is built first because `name` is moved from
  // on the next line.
  void add(std::string name, std::string content, const std::string& what) {
    index_.push_back(name + ": " + what);
    files_.push_back({std::move(name), std::move(content)});
  }
  // For something that does not exist: it gets a line in the index but no file in the archive, so
  // a reader can tell an absent log from an empty one.
  void missing(const std::string& name, const std::string& why) {
    index_.push_back(name + ": missing, " + why);
  }
  // For something that is there but was left out, for example because it is too large or not a
  // regular file.
  void not_included(const std::string& name, const std::string& why) {
    index_.push_back(name + ": not included, " + why);
  }
  // Adds to the texts that finish() hides. The order of calls does not matter: a secret learnt
  // from the last file is also hidden in the first one added.
  void secrets(const std::vector<std::string>& found) {
    secrets_.insert(secrets_.end(), found.begin(), found.end());
  }

  /// The files with "index.txt" first, every one scrubbed of the secrets.
  std::vector<ArchiveFile> finish(const std::string& heading) {
    // The index is scrubbed like the files, since its paths and error texts may hold a secret as
    // well. File names are moved out of `files_`, so this can be called only once for a Bundle.
    std::string index = heading;
    for (const std::string& line : index_) index += line + "\n";
    std::vector<ArchiveFile> out;
    out.push_back({"index.txt", scrub_text(index, secrets_)});
    for (ArchiveFile& file : files_)
      out.push_back({std::move(file.name), scrub_text(file.content, secrets_)});
    return out;
  }

 private:
  // One line for each add, missing or not_included call, in the order of the calls and without the
  // line break.
  std::vector<std::string> index_;
  std::vector<ArchiveFile> files_;
  // The caller's secrets and those masked out of the JSON files; a secret found twice is simply
  // listed twice.
  std::vector<std::string> secrets_;
};

/// A JSON reader's complaint without the text it quotes ("last read: …"),
/// which may be a piece of a secret.
std::string parse_complaint(std::string_view message) {
  // When the marker is absent, find gives npos and substr then keeps the whole message.
  const std::size_t quoted = message.find("; last read:");
  return printable(message.substr(0, quoted), 400);
}

std::string describe_missing(const std::filesystem::path& path, const FileError& error) {
  return path.string() + ": " + error.text;
}

/// A file that could not be read: missing when it is not there, else left
/// out with the reason.
void unread(Bundle& bundle, const std::string& name, const std::filesystem::path& path,
            const FileError& error) {
  // Only ENOENT counts as missing. A refused link, a lack of permission or a file over the bound
  // is reported as not included, with its path and reason.
  if (error.code == ENOENT)
    bundle.missing(name, describe_missing(path, error));
  else
    bundle.not_included(name, describe_missing(path, error));
}

/// A log's tail under `name`.
void add_log(Bundle& bundle, const std::string& name, const std::filesystem::path& path) {
  auto read = read_bounded(path, kMaxLogTail, Links::kRefuse, true);
  if (!read) return unread(bundle, name, path, read.error());
  std::string what = path.string() + ", ";
  // The count is taken after the partial first line was dropped, so it is usually a little below
  // kMaxLogTail.
  if (read->cut)
    what += "its last " + std::to_string(read->bytes.size()) + " of " + std::to_string(read->size) +
            " bytes, from a line start";
  else
    what += "all " + std::to_string(read->size) + " bytes";
  bundle.add(name, std::move(read->bytes), what);
}

/// A JSON file with its secrets masked; one that is not JSON is left out,
/// since its secrets cannot be told apart, unless `raw_if_not_json`.
void add_json(Bundle& bundle, const std::string& name, const std::filesystem::path& path,
              std::size_t max_bytes, Links links, const std::string& note = {},
              bool raw_if_not_json = false) {
  // Read whole or not at all. A file over `max_bytes` ends up in the index as not included.
  auto read = read_bounded(path, max_bytes, links, false);
  if (!read) return unread(bundle, name, path, read.error());
  auto parsed = parse_json(read->bytes, JsonLimits{max_bytes, kMaxConfigDepth});
  if (!parsed) {
    // Raw text has no members to mask by name, so only finish() protects it, with the secrets
    // known from elsewhere. Callers should therefore ask for this only where the file itself is
    // not expected to carry secrets.
    if (raw_if_not_json) {
      bundle.add(name, std::move(read->bytes),
                 path.string() + ", as it is: it is not JSON (" + parse_complaint(parsed.error()) +
                     ")" + note);
    } else {
      bundle.not_included(name, path.string() + " is not JSON (" + parse_complaint(parsed.error()) +
                                    "), so its secrets cannot be told apart");
    }
    return;
  }
  // Masking hides the values here; handing the same values to the bundle also hides them where
  // they turn up elsewhere, such as in a log line.
  MaskedJson masked = mask_json(*parsed);
  bundle.secrets(masked.secrets);
  bundle.add(name, to_pretty_json(masked.value) + "\n", path.string() + ", secrets masked" + note);
}

/// A small text file as it is (addresses and known secrets still hidden).
void add_text(Bundle& bundle, const std::string& name, const std::filesystem::path& path,
              Links links) {
  // Callers pass an empty path when the folder it would lie in cannot be named.
  if (path.empty()) {
    bundle.missing(name, "there is no home folder to look in");
    return;
  }
  auto read = read_bounded(path, kMaxSmallFile, links, false);
  if (!read) return unread(bundle, name, path, read.error());
  bundle.add(name, std::move(read->bytes), path.string());
}

// ---- What the machine says -------------------------------------------------------

std::string first_line(std::string_view text) {
  // Trimming comes first, so that leading blank lines do not make the answer empty.
  text = trim_space(text);
  return std::string(text.substr(0, text.find('\n')));
}

// Puts a program's outcome in words: not started, out of time, ended with an error, or its plain
// output. Text printed before a timeout or a failure is kept after the colon. The limit is shown
// in whole seconds, so 5000 ms reads "5 s". With `whole` false only the first line is used.
std::string describe_output(const std::string& program,
                            const std::expected<ProgramOutput, std::string>& output, bool whole) {
  if (!output) return "cannot be run (" + program + ": " + output.error() + ")";
  const std::string text = whole ? output->text : first_line(output->text);
  if (!output->finished)
    return "gave no answer within " + std::to_string(kProgramTimeLimit.count() / 1000) + " s" +
           (text.empty() ? "" : ": " + text);
  if (output->exit_status != 0)
    return "ended with status " + std::to_string(output->exit_status) +
           (text.empty() ? "" : ": " + text);
  return text;
}

// Runs the program under kProgramTimeLimit, so one that hangs delays the bundle but does not stop
// it.
std::string describe_run(SystemProbe& probe, const std::string& program,
                         const std::vector<std::string>& args, bool whole) {
  return describe_output(program, probe.run(program, args, kProgramTimeLimit), whole);
}

// Puts the version found at run time beside the one the shell was built against, so a mismatch
// shows in one line. If the first cannot be told, the second is still given.
std::string library_line(SystemProbe& probe, Library library, const char* name,
                         const char* built_against) {
  auto version = probe.library_version(library);
  std::string line = std::string(name) + ": ";
  line += version ? *version : "cannot be told (" + version.error() + ")";
  return line + ", built against " + built_against + "\n";
}

/// PRETTY_NAME of an os-release text, unquoted.
std::string pretty_name(std::string_view os_release) {
  // Walks the text line by line without copying it; the first line that starts with the key
  // decides. PRETTY_NAME="Some Linux 12" gives Some Linux 12. The last line may lack a line break,
  // and a text without the key gives an empty string.
  std::string_view rest = os_release;
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (!line.starts_with("PRETTY_NAME=")) continue;
    std::string_view value = trim_space(line.substr(12));
    // The size check keeps a value that is a single quote character from counting as both its
    // opening and its closing quote.
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
        value.back() == value.front())
      value = value.substr(1, value.size() - 2);
    return std::string(value);
  }
  return {};
}

void add_versions(Bundle& bundle, const BundleRequest& request, SystemProbe& probe) {
  std::string text = "shell: " + request.version + "\n";
  text += library_line(probe, Library::kWebKitGtk, "WebKitGTK", kBuiltAgainstWebKitGtk);
  text += library_line(probe, Library::kGtk, "GTK", kBuiltAgainstGtk);
  const std::filesystem::path node = request.program_dir / "node";
  text += "Node.js: " + describe_run(probe, node.string(), {"--version"}, false) + " (" +
          node.string() + ")\n";

  // The operating system: os-release, where it lies, and the kernel.
  std::optional<std::string> os_release;
  // The first of the two that can be read wins. Links are followed because /etc/os-release is
  // commonly a link to the one in /usr/lib.
  for (const char* where : {"/etc/os-release", "/usr/lib/os-release"}) {
    const std::filesystem::path path = request.machine.system_path(where);
    if (auto read = read_bounded(path, kMaxSmallFile, Links::kFollow, false)) {
      // The bundle gets a copy here, since the same text is moved into `os_release` on the next
      // line and searched for the system's name below.
      bundle.add("os-release", read->bytes, path.string());
      os_release = std::move(read->bytes);
      break;
    }
  }
  if (!os_release) bundle.missing("os-release", "neither /etc/os-release nor /usr/lib/os-release");
  const std::string name = os_release ? pretty_name(*os_release) : std::string();
  text += "operating system: " + (name.empty() ? std::string("cannot be told") : name) + "\n";
  text += "kernel: " + probe.kernel() + "\n";
  bundle.add("versions.txt", std::move(text),
             "the versions of the shell, WebKitGTK, GTK, Node.js and the operating system");
}

// Both displays may be set at once, as in a Wayland session that also runs an X server for older
// programs; then both parts are written.
void add_screens(Bundle& bundle, const Environment& env, SystemProbe& probe) {
  std::string text;
  const auto x_display = env.get_non_empty("DISPLAY");
  const auto wayland = env.get_non_empty("WAYLAND_DISPLAY");
  if (x_display) {
    text += "X display " + *x_display + ", as xrandr --query tells it:\n";
    text += describe_run(probe, "xrandr", {"--query"}, true) + "\n";
  }
  if (wayland) {
    text += "Wayland display " + *wayland + ":\n";
    // Whichever of the usual tools is there.
    bool told = false;
    for (const std::string tool : {"wayland-info", "wlr-randr"}) {
      // Only a tool that cannot be run leads to the next one. One that starts but fails or times
      // out ends the search, and its failure is what the text tells.
      auto output = probe.run(tool, {}, kProgramTimeLimit);
      if (!output) continue;  // not installed: the next one
      text += "as " + tool + " tells it:\n" + describe_output(tool, output, true) + "\n";
      told = true;
      break;
    }
    if (!told)
      text += "the screens could not be told: neither wayland-info nor wlr-randr is installed\n";
  }
  if (!x_display && !wayland)
    text +=
        "the screens could not be told: there is no display (DISPLAY and WAYLAND_DISPLAY are "
        "not set)\n";
  bundle.add("screens.txt", std::move(text), "the screens and monitors");
}

// One decimal, in units of 1024^3 bytes: 1610612736 becomes "1.5 GiB". The largest 64-bit count
// still fits in the 32 characters.
std::string gibibytes(std::uint64_t bytes) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f GiB", static_cast<double>(bytes) / (1024.0 * 1024 * 1024));
  return text;
}

void add_disk(Bundle& bundle, const std::filesystem::path& updates, SystemProbe& probe) {
  std::string text = "updates folder " + updates.string() + ": ";
  if (updates.empty()) {
    text += "cannot be named (no home folder)\n";
  } else {
    // A folder not made yet lies on its nearest existing parent's file system.
    std::filesystem::path at = updates;
    std::error_code error;
    // Climbs until something exists: for /a/b/c with only /a there, `at` ends as /a. The
    // comparison with its own parent stops the climb at the root, whose parent is itself.
    while (!std::filesystem::exists(at, error) && at.has_parent_path() && at != at.parent_path())
      at = at.parent_path();
    if (at != updates) text += "not made yet, so on the file system of " + at.string() + ": ";
    if (auto space = probe.disk_space(at))
      text += gibibytes(space->free_bytes) + " free of " + gibibytes(space->total_bytes) + " (" +
              std::to_string(space->free_bytes) + " of " + std::to_string(space->total_bytes) +
              " bytes)\n";
    else
      text += "its free space cannot be told (" + space.error() + ")\n";
  }
  bundle.add("disk.txt", std::move(text), "free space on the updates folder's file system");
}

// ---- Where things are -----------------------------------------------------------

/// The device folder: the loaded configuration's, else the one its `device`
/// names when the file is JSON at all (a file the till cannot use is when
/// support needs its folder most).
std::optional<std::filesystem::path> device_folder(const Machine& machine,
                                                   const std::filesystem::path& config,
                                                   const ConfigLoad& load) {
  // A configuration that loaded already knows its folder. Only an unreadable one is read a second
  // time here; a missing one has nothing to read, so there is no folder.
  if (const auto* loaded = std::get_if<DeviceConfig>(&load)) return loaded->device_dir;
  if (!std::holds_alternative<ConfigUnreadable>(load)) return std::nullopt;
  auto read = read_bounded(config, kMaxConfigBytes, Links::kFollow, false);
  if (!read) return std::nullopt;
  auto parsed = parse_json(read->bytes, JsonLimits{kMaxConfigBytes, kMaxConfigDepth});
  if (!parsed) return std::nullopt;
  auto device = string_member(*parsed, "device");
  const std::filesystem::path root = data_root(machine, config);
  // The name comes from a file that the till could not use, so it must pass the folder name check
  // before it becomes part of a path.
  if (!device || !is_device_folder_name(*device) || root.empty()) return std::nullopt;
  return root / *device;
}

std::string load_note(const ConfigLoad& load) {
  if (std::holds_alternative<DeviceConfig>(load)) return " (the till uses it)";
  // The message passes through parse_complaint because it may quote a piece of the configuration,
  // and this note goes into the index.
  if (const auto* bad = std::get_if<ConfigUnreadable>(&load))
    return " (the till cannot use it: " + parse_complaint(bad->message) + ")";
  return "";
}

// Formats a time in UTC, so names and headings do not depend on the till's time zone. The result
// has to fit in 64 bytes with its end mark; the two formats used here need 23 and 15 characters.
std::string utc_text(std::chrono::system_clock::time_point when, const char* format) {
  const std::time_t secs = std::chrono::system_clock::to_time_t(when);
  std::tm parts{};
  ::gmtime_r(&secs, &parts);
  char text[64];
  std::strftime(text, sizeof text, format, &parts);
  return text;
}

/// The device name as a piece of a file name.
std::string name_piece(std::string_view device) {
  // Letters, digits, "-", "_" and "." stay and any other byte becomes "_", so "till 3/A" gives
  // "till_3_A" and no "/" can split the path. The cast is needed because isalnum is undefined for
  // negative char values. The cut at 64 keeps the file name within usual length limits.
  std::string piece;
  for (char c : device)
    piece +=
        (std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '.') ? c : '_';
  return piece.substr(0, 64);
}

std::string device_of(const std::optional<std::filesystem::path>& device_dir) {
  return device_dir ? device_dir->filename().string() : std::string();
}

// Removes all but the newest `keep` bundles in `dir`, never `made`.
void keep_newest(const std::filesystem::path& dir, const std::filesystem::path& made,
                 std::size_t keep) {
  // If the folder cannot be opened, the loop has no entries and nothing is removed.
  std::error_code error;
  std::vector<std::pair<std::filesystem::file_time_type, std::filesystem::path>> bundles;
  for (const auto& entry : std::filesystem::directory_iterator(dir, error)) {
    const std::string name = entry.path().filename().string();
    std::error_code ignored;
    // Only finished bundles count: temporary files begin with "." and so fail the prefix test.
    // is_regular_file follows links, hence the separate test that leaves links alone.
    if (!name.starts_with("larko-support-") || !name.ends_with(".tar.gz") ||
        !entry.is_regular_file(ignored) || entry.is_symlink(ignored) || entry.path() == made)
      continue;
    bundles.emplace_back(entry.last_write_time(ignored), entry.path());
  }
  // Newest first, by modification time; equal times are ordered by path.
  std::sort(bundles.begin(), bundles.end(), std::greater<>());
  // The one just made is the newest.
  for (std::size_t i = keep > 0 ? keep - 1 : 0; i < bundles.size(); ++i)
    std::filesystem::remove(bundles[i].second, error);
}

}  // namespace

// Empty when there is no cache folder to name; make_bundle turns that into an error for the user.
std::filesystem::path default_bundle_dir(const Environment& env) {
  const std::filesystem::path cache = cache_home(env);
  if (cache.empty()) return {};
  return cache / "larko" / "support";
}

namespace {

struct Gathered {
  std::vector<ArchiveFile> files;
  std::string device;  ///< the device folder's name, when there is one
};

// Collects everything for one bundle without writing any of it to disk. A part that cannot be had
// becomes an index line instead of ending the work, so a broken till still yields a bundle.
Gathered gather(const BundleRequest& request, SystemProbe& probe) {
  const Machine& machine = request.machine;
  const Environment& env = machine.env;
  Bundle bundle;
  // The caller's secrets go in at the start, but finish() applies them, so they cover every text
  // below.
  bundle.secrets(request.secrets);

  const std::filesystem::path config = config_path(machine);
  const ConfigLoad load = load_config(machine);
  const std::filesystem::path root = data_root(machine, config);
  const std::optional<std::filesystem::path> device_dir = device_folder(machine, config, load);
  const std::filesystem::path updates = updater::updates_dir(env);

  add_versions(bundle, request, probe);
  add_screens(bundle, env, probe);

  // The configuration first, so that its secrets are known before any
  // other text is scrubbed.
  if (config.empty())
    bundle.missing("config.json", "no configuration file can be named (no home folder)");
  else if (std::holds_alternative<ConfigMissing>(load))
    bundle.missing("config.json", config.string() + ": the device has not been set up");
  else
    add_json(bundle, "config.json", config, kMaxConfigBytes, Links::kFollow, load_note(load));

  const std::string no_device =
      "there is no device folder (the configuration did not load and names none)";
  // Both files lie in the device folder. Without one they are still named in the index, with the
  // reason.
  if (device_dir) {
    add_json(bundle, "agent.runtime.json", *device_dir / "agent.runtime.json", kMaxConfigBytes,
             Links::kRefuse);
    add_log(bundle, "logs/agent.log", *device_dir / "agent.log");
  } else {
    bundle.missing("agent.runtime.json", no_device);
    bundle.missing("logs/agent.log", no_device);
  }
  add_log(bundle, "logs/update.log", update_log_path(machine, load));
  if (updates.empty()) {
    bundle.missing("logs/apply.log", "there is no updates folder (no home folder)");
  } else {
    add_log(bundle, "logs/apply.log", updates / updater::kApplyLogFile);
  }
  // The log and its ".1" neighbour are read separately, so when the second is not there, only its
  // own index line says so.
  if (const std::filesystem::path shell_log = shell_log_path(machine, load); !shell_log.empty()) {
    add_log(bundle, "logs/shell.log", shell_log);
    add_log(bundle, "logs/shell.log.1", shell_log.string() + ".1");
  } else {
    bundle.missing("logs/shell.log", "the shell logs to standard error alone (no home folder)");
  }
  if (root.empty())
    bundle.missing("logs/shell-exits.log", "there is no data root (no home folder)");
  else
    add_log(bundle, "logs/shell-exits.log", root / kShellExitsLogName);

  if (updates.empty()) {
    bundle.missing("updates/pending.json", "there is no updates folder (no home folder)");
    bundle.missing("updates/last-failure.json", "there is no updates folder (no home folder)");
  } else {
    // The last argument keeps a record that is not JSON, so a damaged one can still be looked at.
    add_json(bundle, "updates/pending.json", updates / updater::kPendingFile, kMaxSmallFile,
             Links::kRefuse, {}, true);
    add_json(bundle, "updates/last-failure.json", updates / updater::kLastFailureFile,
             kMaxSmallFile, Links::kRefuse, {}, true);
  }

  const std::filesystem::path config_dir = config_home(env);
  const std::filesystem::path data_dir = data_home(env);
  // An empty folder has to stay empty: appending to it would give a relative path, looked up in
  // the current directory. add_text reports the empty path as having no home folder.
  add_text(bundle, "desktop/autostart.desktop",
           config_dir.empty() ? config_dir : config_dir / "autostart" / kAutostartEntryName,
           Links::kFollow);
  add_text(bundle, "desktop/menu.desktop",
           data_dir.empty() ? data_dir : data_dir / "applications" / kMenuEntryName,
           Links::kFollow);
  add_text(bundle, "desktop/package-menu.desktop",
           machine.system_path("/usr/share/applications") / kMenuEntryName, Links::kFollow);
  const std::optional<std::filesystem::path> desktop = desktop_dir(env);
  add_text(bundle, "desktop/shortcut.desktop",
           desktop ? *desktop / kShortcutName : std::filesystem::path(), Links::kFollow);

  add_disk(bundle, updates, probe);

  const std::string heading =
      "Larko Till support bundle, made by " + request.made_by + " " + request.version + " at " +
      utc_text(request.now, "%Y-%m-%d %H:%M:%S UTC") +
      (device_dir ? " for device " + device_of(device_dir) : std::string()) +
      ".\n"
      "Secrets are masked: members named like keys, tokens, passwords and secrets, and every\n"
      "address's user info, query and fragment. The shell key and the device agent's\n"
      "environment are never read.\n\n";
  // finish() runs after the last add, since it empties the bundle and needs the full list of
  // secrets.
  return {bundle.finish(heading), device_of(device_dir)};
}

}  // namespace

// The same content that make_bundle packs, but with plain names such as "index.txt", without the
// top folder, and with nothing written.
std::vector<ArchiveFile> gather_bundle(const BundleRequest& request, SystemProbe& probe) {
  return gather(request, probe).files;
}

// Makes the folder, gathers, packs, writes a temporary file and moves it to its final name. Each
// failure comes back as a full sentence for the user.
std::expected<std::filesystem::path, std::string> make_bundle(const BundleRequest& request,
                                                              SystemProbe& probe) {
  // Remembered because only the default folder is tidied afterwards; old bundles in a folder the
  // caller chose are left alone.
  const bool default_dir = !request.output_dir;
  const std::filesystem::path dir =
      default_dir ? default_bundle_dir(request.machine.env) : *request.output_dir;
  if (dir.empty())
    return std::unexpected(
        std::string("There is no folder for the support bundle: this account has no home folder."));
  // Done before gathering, so that an unusable folder is reported at once and not after the
  // outside programs have run.
  if (auto made = create_dir_all(dir); !made)
    return std::unexpected("The folder " + dir.string() + " cannot be made: " + made.error().text +
                           ".");

  Gathered gathered = gather(request, probe);
  std::vector<ArchiveFile>& files = gathered.files;
  // A device folder "till 3" gives a stem of "larko-support-till_3-" and the time; with no device,
  // the time follows "larko-support-" directly.
  const std::string device = name_piece(gathered.device);
  const std::string stem = "larko-support-" + (device.empty() ? "" : device + "-") +
                           utc_text(request.now, "%Y%m%d-%H%M%S");
  // Puts all entries under one folder named like the archive, so unpacking does not scatter them.
  for (ArchiveFile& file : files) file.name = stem + "/" + file.name;
  auto bytes = tar_gz(files, std::chrono::system_clock::to_time_t(request.now));
  if (!bytes)
    return std::unexpected("The support bundle could not be packed: " + bytes.error() + ".");

  // Whole before it takes its name: written beside it, flushed, then moved
  // to a name nothing holds.
  const std::filesystem::path temp = dir / ("." + stem + ".tar.gz.tmp-" + random_hex(6));
  // Removes the temporary file on the way out. Callers turn errno into text in the argument, which
  // is evaluated before the unlink here can change it.
  auto failed = [&](const std::string& why) -> std::expected<std::filesystem::path, std::string> {
    ::unlink(temp.c_str());
    return std::unexpected("The support bundle could not be written to " + dir.string() + ": " +
                           why + ".");
  };
  {
    // O_EXCL insists on a new file, and mode 0600 lets only the owner read it, which the final
    // name keeps since the file is moved. The block closes the descriptor before the move.
    UniqueFd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!fd) return failed(system_error_text(errno));
    if (auto written = write_all(fd.get(), *bytes); !written) return failed(written.error().text);
    // Flushed before the move, so that a power cut does not leave the final name on a file whose
    // content never reached the disk.
    if (::fsync(fd.get()) != 0) return failed(system_error_text(errno));
  }
  // Two bundles made in the same second share a stem: the first takes stem.tar.gz, the next
  // stem-2.tar.gz, and so on up to stem-99.tar.gz.
  for (int n = 1; n < 100; ++n) {
    const std::filesystem::path path =
        dir / (stem + (n == 1 ? std::string() : "-" + std::to_string(n)) + ".tar.gz");
    auto moved = move_no_replace(temp, path);
    if (moved) {
      // Old bundles go only once the new one has its name, so a failed attempt costs none of them.
      if (default_dir) keep_newest(dir, path, kKeptBundles);
      return path;
    }
    // Only a taken name is worth another try; any other error would come back for the next name
    // too.
    if (moved.error().code != EEXIST) return failed(moved.error().text);
  }
  return failed("every name for it is taken");
}

}  // namespace larko::support
