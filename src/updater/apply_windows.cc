#include "updater/apply_windows.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <thread>

#include "core/env.h"
#include "core/files.h"
#include "core/json.h"
#include "core/process.h"
#include "core/text.h"
#include "core/unique_fd.h"
#include "updater/failure.h"
#include "updater/install.h"
#include "updater/minisign.h"
#include "updater/program_kind.h"
#include "updater/records.h"
#include "updater/settings.h"
#include "updater/updater.h"
#include "updater/version.h"

namespace larko::updater {
namespace {

using namespace std::chrono_literals;

constexpr auto kShellWaitLimit = 60s;
constexpr auto kShellWaitStep = 500ms;
// Tool output is read for one line of tasklist; the rest is not needed.
constexpr std::size_t kMaxToolOutput = 1 << 20;
// A refused SystemRoot is shown to this length.
constexpr std::size_t kMaxShownPath = 260;

constexpr char kStageExecutable[] = "larko-apply.exe";
constexpr char kStageInstaller[] = "setup.exe";
// The copy of the installer that the second stage checks and runs.
constexpr char kCheckedInstaller[] = "installer.exe";

using Result = std::expected<void, std::string>;

void apply_log(const ApplyContext& context, std::string_view message) {
  // log_update drops the line when apply.log is a symbolic link.
  log_update(context.updates / kApplyLogFile, message);
}

std::filesystem::path system32(const ApplyContext& context) {
  return context.system_root / "System32";
}

std::uint64_t unix_nanoseconds(std::chrono::system_clock::time_point at) {
  auto since = at.time_since_epoch();
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
  return ns < 0 ? 0 : static_cast<std::uint64_t>(ns);
}

// Opens a regular file for reading; `st` receives its status.
std::expected<UniqueFd, std::string> open_regular(const std::filesystem::path& path, int flags,
                                                  struct stat& st) {
  UniqueFd in(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | flags));
  if (!in) return std::unexpected(system_error_text(errno));
  if (::fstat(in.get(), &st) != 0) return std::unexpected(system_error_text(errno));
  if (!S_ISREG(st.st_mode)) return std::unexpected(system_error_text(EINVAL));
  return in;
}

// Copies the rest of `in` to `out`. `hasher`, when given, sees exactly the
// bytes written.
Result copy_all(int in, int out, Blake2bHasher* hasher) {
  auto copied = copy_stream(in, out, [hasher](std::string_view bytes) {
    if (hasher) hasher->update(bytes);
  });
  if (!copied) return std::unexpected(system_error_text(copied.error().code));
  return {};
}

// Copies `from` to the new file `to` with the source's permission bits, so
// a copied program stays runnable. A file already at `to` is refused rather
// than written into.
Result copy_new_file(const std::filesystem::path& from, const std::filesystem::path& to) {
  struct stat st;
  auto in = open_regular(from, 0, st);
  if (!in) return std::unexpected(in.error());
  UniqueFd out(
      ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, st.st_mode & 0777));
  if (!out) return std::unexpected(system_error_text(errno));
  if (auto copied = copy_all(in->get(), out.get(), nullptr); !copied) return copied;
  if (::fsync(out.get()) != 0) return std::unexpected(system_error_text(errno));
  return {};
}

// The stage is new by name (pid and nanoseconds), so whatever is already
// there, a folder or a link, was put there by someone else and is neither
// written into nor followed. Mode 0700 keeps every other account from
// reading or replacing the staged programs before the second stage runs
// them; on Windows the folder's ACL would have to say the same.
Result make_private_dir(const std::filesystem::path& dir) {
  auto failed = [&] { return std::unexpected(dir.string() + ": " + system_error_text(errno)); };
  if (::mkdir(dir.c_str(), 0700) != 0) return failed();
  // The creation mask may have taken some of the owner's own bits.
  UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd || ::fchmod(fd.get(), 0700) != 0) return failed();
  return {};
}

Result stage_update(const ApplyContext& context) {
  auto pending = read_pending(context.updates);
  if (!pending) return std::unexpected(std::string("nothing pending"));
  if (auto own = check_own_download(context.updates, *pending); !own) return own;

  const std::filesystem::path temp = context.system_root / "Temp";
  if (auto made = create_dir_all(temp); !made)
    return std::unexpected(temp.string() + ": " + made.error().text);
  const std::filesystem::path stage =
      temp / ("larko-update-" + std::to_string(::getpid()) + "-" +
              std::to_string(unix_nanoseconds(context.clock->wall_now())));
  if (auto made = make_private_dir(stage); !made) return made;
  if (auto copied = copy_new_file(context.executable, stage / kStageExecutable); !copied)
    return copied;
  if (auto copied = copy_new_file(pending->file, stage / kStageInstaller); !copied) return copied;
  const Json record = {{"at", pending->at},
                       {"file", pending->file},
                       {"signature", pending->signature},
                       {"version", pending->version}};
  if (auto written = write_file_atomic(stage / kPendingFile, to_compact_json(record)); !written)
    return std::unexpected(written.error().text);

  SpawnOptions second;
  second.program = (stage / kStageExecutable).string();
  second.args = {"--apply-update-stage2", stage.string(),
                 context.executable.parent_path().string()};
  // Nothing of this short-lived process may keep the second stage waiting.
  second.in = Stdio::null();
  second.out = Stdio::null();
  second.err = Stdio::null();
  if (auto started = spawn(second); !started) return std::unexpected(started.error());
  return {};
}

bool shell_listed(const ApplyContext& context) {
  auto run = context.runner->run({system32(context) / "tasklist.exe",
                                  {"/FI", std::string("IMAGENAME eq ") + kShellImage, "/NH"}});
  return run && ascii_lower(run->output).find(kShellImage) != std::string::npos;
}

void stop_agent(const ApplyContext& context, std::string_view install) {
  auto command = agent_stop_command(install);
  if (!command) return;
  (void)context.runner->run({system32(context) / "WindowsPowerShell" / "v1.0" / "powershell.exe",
                             {"-NoProfile", "-NonInteractive", "-Command", *command}});
}

// Copies `in` to `out` and checks the bytes as they were written: the
// signature over their digest, the version, and that they are a program of
// the reference program's kind.
Result check_written(int in, int out, const std::filesystem::path& out_path,
                     const PendingUpdate& record, const ApplyContext& context) {
  Blake2bHasher hasher;
  if (auto copied = copy_all(in, out, &hasher); !copied)
    return std::unexpected(out_path.string() + ": " + copied.error());
  // No file name: the installer's is not fixed, only its version is.
  if (auto verified = verify_release(ReleaseFile{out_path, hasher.finish()}, record.signature,
                                     context.public_key, record.version, std::nullopt);
      !verified)
    return verified;
  return check_same_kind(out, context.reference_program);
}

// Writes the staged installer to `copy`, a new file only this account can
// use, and checks what was written. Whatever happens to the staged file
// afterwards, the copy is what runs; one that fails a check is removed.
Result write_checked_copy(const std::filesystem::path& staged, const std::filesystem::path& copy,
                          const PendingUpdate& record, const ApplyContext& context) {
  struct stat st;
  auto in = open_regular(staged, O_NOFOLLOW, st);
  if (!in) return std::unexpected(staged.string() + ": " + in.error());
  // Read back by check_same_kind, hence read-write.
  UniqueFd out(::open(copy.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0700));
  if (!out) return std::unexpected(copy.string() + ": " + system_error_text(errno));
  Result checked;
  if (::fchmod(out.get(), 0700) != 0)  // the creation mask may have taken the owner's bits
    checked = std::unexpected(copy.string() + ": " + system_error_text(errno));
  else
    checked = check_written(in->get(), out.get(), copy, record, context);
  if (!checked) ::unlink(copy.c_str());
  // `out` is closed on return: a file still open for writing cannot be run.
  return checked;
}

Result install_staged(const std::filesystem::path& stage, std::string_view install,
                      const ApplyContext& context, std::optional<PendingUpdate>& record) {
  record = read_pending(stage);
  if (!record) return std::unexpected(std::string("nothing pending"));
  if (!loosely_newer(record->version, context.running_version))
    return std::unexpected(record->version + " is not newer than installed " + context.running_version);
  const std::filesystem::path installer = stage / kCheckedInstaller;
  if (auto checked = write_checked_copy(stage / kStageInstaller, installer, *record, context);
      !checked)
    return checked;

  wait_for_shell(context);
  stop_agent(context, install);

  auto ran = context.runner->run(
      {installer, {"/S", "/UPDATE"}, {"TEMP=" + stage.string(), "TMP=" + stage.string()}});
  if (!ran) return std::unexpected("installer: " + ran.error());
  if (ran->code && *ran->code != 0)
    return std::unexpected("installer exited with code " + std::to_string(*ran->code));
  if (!ran->code) return std::unexpected("installer exited with " + ran->status);

  if (not_symlink(context.updates / kPendingFile)) remove_pending(context.updates);
  if (check_own_download(context.updates, *record)) ::unlink(record->file.c_str());
  return {};
}

// A drive letter, a colon and a separator ("C:\Windows", "D:/Windows").
// Not "C:Windows", which is relative to that drive's current folder, nor a
// UNC path ("\\server\share"), whose tools would come from another machine.
bool is_drive_absolute(std::string_view path) {
  if (path.size() < 3) return false;
  const char drive = path[0];
  const bool letter = (drive >= 'A' && drive <= 'Z') || (drive >= 'a' && drive <= 'z');
  return letter && path[1] == ':' && (path[2] == '\\' || path[2] == '/');
}

bool is_smart_quote(std::string_view rest) {
  // PowerShell also ends a single-quoted string at U+2018 to U+201B.
  if (rest.size() < 3) return false;
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(rest[i]); };
  return byte(0) == 0xE2 && byte(1) == 0x80 && byte(2) >= 0x98 && byte(2) <= 0x9B;
}

}  // namespace

std::expected<ToolRun, std::string> ProcessToolRunner::run(const ToolCommand& command) {
  std::error_code no_temp;
  std::filesystem::path temp_dir = std::filesystem::temp_directory_path(no_temp);
  if (no_temp) temp_dir = "/tmp";
  std::string temp = (temp_dir / "larko-tool-XXXXXX").string();
  UniqueFd output(::mkostemp(temp.data(), O_CLOEXEC));
  if (!output) return std::unexpected(system_error_text(errno));
  ::unlink(temp.c_str());

  SpawnOptions options;
  options.program = command.program.string();
  options.args = command.args;
  std::vector<std::string> env;
  for (std::string& item : current_environment()) {
    const std::string name = item.substr(0, item.find('=') + 1);
    const bool replaced =
        std::any_of(command.env.begin(), command.env.end(),
                    [&](const std::string& set) { return set.starts_with(name); });
    if (!replaced) env.push_back(std::move(item));
  }
  env.insert(env.end(), command.env.begin(), command.env.end());
  options.env = std::move(env);
  options.in = Stdio::null();
  options.out = Stdio::from_fd(output.get());
  options.err = Stdio::null();
  auto child = spawn(options);
  if (!child) return std::unexpected(child.error());
  const int status = child->wait();

  ToolRun run;
  if (status >= 0 && WIFEXITED(status)) {
    run.code = WEXITSTATUS(status);
  } else if (status >= 0 && WIFSIGNALED(status)) {
    run.status = "signal " + std::to_string(WTERMSIG(status));
  } else {
    run.status = "status " + std::to_string(status);
  }
  char block[4096];
  for (off_t at = 0; run.output.size() < kMaxToolOutput;) {
    ssize_t n = ::pread(output.get(), block, sizeof block, at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    run.output.append(block, std::size_t(n));
    at += n;
  }
  return run;
}

std::expected<ApplyContext, std::string> process_apply_context(const Environment& env,
                                                               std::string_view public_key) {
  // Stateless, so one of each serves every run.
  static ProcessToolRunner runner;
  static SystemClock clock;
  ApplyContext context;
  context.updates = updates_dir(env);
  if (context.updates.empty())
    return std::unexpected(std::string("no home folder, so no updates folder"));
  const std::string system_root = env.get("SystemRoot").value_or("C:\\Windows");
  if (!is_drive_absolute(system_root))
    return std::unexpected("SystemRoot is not an absolute path on a drive (" +
                           printable(system_root, kMaxShownPath) + ")");
  context.system_root = system_root;
  std::error_code error;
  context.executable = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) context.executable.clear();
  context.reference_program = context.executable;
  context.running_version = running_version();
  context.public_key = std::string(public_key);
  context.runner = &runner;
  context.clock = &clock;
  return context;
}

int run_apply_update(const ApplyContext& context) {
  auto staged = stage_update(context);
  if (staged) return 0;
  apply_log(context, "stage 1 failed: " + staged.error());
  if (auto pending = read_pending(context.updates); pending && is_release_version(pending->version))
    write_last_failure(context.updates, pending->version, staged.error());
  return 1;
}

int run_apply_update_stage2(const std::filesystem::path& stage, std::string_view install,
                            const ApplyContext& context) {
  std::optional<PendingUpdate> record;
  auto installed = install_staged(stage, install, context, record);
  int result = 0;
  if (installed) {
    apply_log(context, "installed " + record->version);
  } else {
    apply_log(context, "not installed: " + installed.error());
    if (record && is_release_version(record->version))
      write_last_failure(context.updates, record->version, installed.error());
    result = 1;
  }

  auto relaunched =
      context.runner->run({system32(context) / "schtasks.exe", {"/Run", "/TN", kLaunchTask}});
  if (!relaunched || !relaunched->success())
    apply_log(context, "could not relaunch the till app; it starts again at the next sign-in");
  return result;
}

void wait_for_shell(const ApplyContext& context) {
  const auto deadline = context.clock->now() + kShellWaitLimit;
  while (shell_listed(context)) {
    if (context.clock->now() >= deadline) {
      (void)context.runner->run({system32(context) / "taskkill.exe", {"/IM", kShellImage, "/F"}});
      return;
    }
    (void)context.clock->sleep_for(kShellWaitStep, {});
  }
}

std::optional<std::string> agent_stop_command(std::string_view install) {
  std::string folder;
  for (std::size_t i = 0; i < install.size(); ++i) {
    const char c = install[i];
    if (c == '/') {
      folder += '\\';  // the same separator as the paths it is compared with
    } else if (c == '\'') {
      folder += "''";
    } else if (is_smart_quote(install.substr(i))) {
      const std::string_view quote = install.substr(i, 3);
      folder.append(quote).append(quote);
      i += 2;
    } else {
      folder += c;
    }
  }
  while (folder.ends_with('\\')) folder.pop_back();
  if (folder.empty()) return std::nullopt;
  // The trailing separator keeps C:\App from matching C:\App2.
  folder += '\\';
  return "Get-Process -Name node -ErrorAction SilentlyContinue | Where-Object { $_.Path -and "
         "$_.Path.StartsWith('" +
         folder +
         "', [System.StringComparison]::OrdinalIgnoreCase) } | Stop-Process -Force "
         "-ErrorAction SilentlyContinue";
}

}  // namespace larko::updater
