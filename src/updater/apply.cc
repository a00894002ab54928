/*
 * Applies a downloaded update in two stages. The first copies the running program, the installer
 * and the pending record into a new folder under the system's Temp and starts the copied program.
 * The second checks version and signature there, waits for the shell to end, stops the agent, runs
 * the installer and then starts the launch task, whether or not the install worked. Errors travel
 * as texts up to the two run functions, which log them and return 0 or 1. Tools and time are
 * reached through the context.
 */
#include "updater/apply.h"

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
#include "updater/records.h"
#include "updater/settings.h"
#include "updater/updater.h"
#include "updater/version.h"

namespace larko::updater {
namespace {

using namespace std::chrono_literals;

constexpr auto kShellWaitLimit = 60s;
// With the 60 s limit this allows about 120 looks at the process list, fewer when tasklist itself
// is slow.
constexpr auto kShellWaitStep = 500ms;
// Tool output is read for one line of tasklist; the rest is not needed.
constexpr std::size_t kMaxToolOutput = 1 << 20;
constexpr std::size_t kCopyBlock = 1 << 20;

constexpr char kStageExecutable[] = "larko-apply.exe";
// Both stages rely on this name: the first copies the download to it and the second verifies and
// runs it, whatever the download was called.
constexpr char kStageInstaller[] = "setup.exe";

using Result = std::expected<void, std::string>;

void apply_log(const ApplyContext& context, std::string_view message) {
  // log_update drops the line when apply.log is a symbolic link.
  log_update(context.updates / kApplyLogFile, message);
}

std::filesystem::path system32(const ApplyContext& context) {
  return context.system_root / "System32";
}

std::uint64_t unix_nanoseconds() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
  // A clock set before 1970 gives 0 instead of wrapping round to a huge number.
  return ns < 0 ? 0 : static_cast<std::uint64_t>(ns);
}

// Copies `from` to the new file `to` with the source's permission bits, so
// a copied program stays runnable. A file already at `to` is refused rather
// than written into.
Result copy_new_file(const std::filesystem::path& from, const std::filesystem::path& to) {
  UniqueFd in(::open(from.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
  if (!in) return std::unexpected(system_error_text(errno));
  struct stat st;
  if (::fstat(in.get(), &st) != 0) return std::unexpected(system_error_text(errno));
  // Asked of the open descriptor, so the answer is about the very file that is read below.
  // Directories and devices are refused.
  if (!S_ISREG(st.st_mode)) return std::unexpected(system_error_text(EINVAL));
  UniqueFd out(
      ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, st.st_mode & 0777));
  if (!out) return std::unexpected(system_error_text(errno));
  std::string block(kCopyBlock, '\0');
  for (;;) {
    ssize_t n = ::read(in.get(), block.data(), block.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(system_error_text(errno));
    if (n == 0) break;
    if (auto written = write_all(out.get(), std::string_view(block.data(), std::size_t(n)));
        !written)
      return std::unexpected(written.error().text);
  }
  // A write error that shows only when the data goes to disk still fails the copy.
  if (::fsync(out.get()) != 0) return std::unexpected(system_error_text(errno));
  return {};
}

Result stage_update(const ApplyContext& context) {
  auto pending = read_pending(context.updates);
  if (!pending) return std::unexpected(std::string("nothing pending"));
  // Comes before the folder is made, so a refused record leaves no stage behind.
  if (auto own = check_own_download(context.updates, *pending); !own) return own;

  // Process id and time make the name differ from run to run. Should the folder exist with files
  // in it, copy_new_file refuses to write into them.
  const std::filesystem::path stage =
      context.system_root / "Temp" /
      ("larko-update-" + std::to_string(::getpid()) + "-" + std::to_string(unix_nanoseconds()));
  if (auto made = create_dir_all(stage); !made)
    return std::unexpected(stage.string() + ": " + made.error().text);
  // The second stage runs from this copy, so the program in the install folder is not the one
  // running it while the installer works.
  if (auto copied = copy_new_file(context.executable, stage / kStageExecutable); !copied)
    return copied;
  if (auto copied = copy_new_file(pending->file, stage / kStageInstaller); !copied) return copied;
  // Written after both copies, so a stage with a record has its files complete. "file" still names
  // the original download, which the second stage deletes after a successful install.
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
  // The second stage is not waited for; success here means only that it was started.
  if (auto started = spawn(second); !started) return std::unexpected(started.error());
  return {};
}

bool shell_listed(const ApplyContext& context) {
  auto run = context.runner->run({system32(context) / "tasklist.exe",
                                  {"/FI", std::string("IMAGENAME eq ") + kShellImage, "/NH"}});
  // The output is lowercased, so kShellImage must itself be lower case to be found. If tasklist
  // cannot be run the answer is false, which ends the wait.
  return run && ascii_lower(run->output).find(kShellImage) != std::string::npos;
}

void stop_agent(const ApplyContext& context, std::string_view install) {
  auto command = agent_stop_command(install);
  // No command means no usable install folder; then no process is stopped.
  if (!command) return;
  (void)context.runner->run({system32(context) / "WindowsPowerShell" / "v1.0" / "powershell.exe",
                             {"-NoProfile", "-NonInteractive", "-Command", *command}});
}

Result install_staged(const std::filesystem::path& stage, std::string_view install,
                      const ApplyContext& context, std::optional<PendingUpdate>& record) {
  // Handed out before the checks, so the caller can name the version when one of them fails.
  record = read_pending(stage);
  if (!record) return std::unexpected(std::string("nothing pending"));
  // Version, digest and signature are checked before anything is stopped, so a refused update
  // leaves the shell and the agent running.
  if (!is_newer(record->version, context.version))
    return std::unexpected(record->version + " is not newer than installed " + context.version);
  const std::filesystem::path installer = stage / kStageInstaller;
  auto digest = hash_file(installer);
  if (!digest) return std::unexpected(digest.error());
  if (auto verified = verify_release(ReleaseFile{installer, *digest}, record->signature,
                                     context.public_key, record->version, std::nullopt);
      !verified)
    return verified;

  wait_for_shell(context);
  stop_agent(context, install);

  // TEMP and TMP point into the stage, so temporary files placed by these variables land there.
  auto ran = context.runner->run(
      {installer, {"/S", "/UPDATE"}, {"TEMP=" + stage.string(), "TMP=" + stage.string()}});
  if (!ran) return std::unexpected("installer: " + ran.error());
  if (ran->code && *ran->code != 0)
    return std::unexpected("installer exited with code " + std::to_string(*ran->code));
  // No exit code means the installer ended in another way, such as by a signal; status holds the
  // text for it.
  if (!ran->code) return std::unexpected("installer exited with " + ran->status);

  // Only a successful install gets here, so after a failure the record and the download remain.
  // Trouble in this clean-up does not turn the install into a failure.
  if (not_symlink(context.updates / kPendingFile)) remove_pending(context.updates);
  if (check_own_download(context.updates, *record)) ::unlink(record->file.c_str());
  return {};
}

bool is_smart_quote(std::string_view rest) {
  // PowerShell also ends a single-quoted string at U+2018 to U+201B.
  if (rest.size() < 3) return false;
  // char may be signed, and 0xE2 would then compare as a negative number; the cast prevents that.
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(rest[i]); };
  return byte(0) == 0xE2 && byte(1) == 0x80 && byte(2) >= 0x98 && byte(2) <= 0x9B;
}

}  // namespace

std::expected<ToolRun, std::string> ProcessToolRunner::run(const ToolCommand& command) {
  std::error_code no_temp;
  std::filesystem::path temp_dir = std::filesystem::temp_directory_path(no_temp);
  if (no_temp) temp_dir = "/tmp";
  std::string temp = (temp_dir / "larko-tool-XXXXXX").string();
  // A file instead of a pipe: the tool cannot block on a full pipe while this process waits for
  // it. Once unlinked, the file lasts until its descriptors are closed.
  UniqueFd output(::mkostemp(temp.data(), O_CLOEXEC));
  if (!output) return std::unexpected(system_error_text(errno));
  ::unlink(temp.c_str());

  SpawnOptions options;
  options.program = command.program.string();
  options.args = command.args;
  std::vector<std::string> env;
  for (std::string& item : current_environment()) {
    // The name keeps its "=", so a replacement for "TEMP=" does not also drop a variable called
    // TEMPDIR.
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
  // Either a code or a status text is set, never both: exit 3 gives code 3, while death by signal
  // 9 gives "signal 9".
  if (status >= 0 && WIFEXITED(status)) {
    run.code = WEXITSTATUS(status);
  } else if (status >= 0 && WIFSIGNALED(status)) {
    run.status = "signal " + std::to_string(WTERMSIG(status));
  } else {
    run.status = "status " + std::to_string(status);
  }
  char block[4096];
  // The tool wrote through the same open file, which leaves the shared offset at the end. pread
  // takes its own offset, so reading starts at 0.
  for (off_t at = 0; run.output.size() < kMaxToolOutput;) {
    ssize_t n = ::pread(output.get(), block, sizeof block, at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    run.output.append(block, std::size_t(n));
    at += n;
  }
  return run;
}

std::chrono::steady_clock::time_point RealApplyClock::now() {
  return std::chrono::steady_clock::now();
}

void RealApplyClock::sleep(std::chrono::steady_clock::duration period) {
  std::this_thread::sleep_for(period);
}

ApplyContext process_apply_context(std::string_view public_key) {
  // Stateless, so one of each serves every run.
  static ProcessToolRunner runner;
  // Static also because the context keeps plain pointers to both, which must outlive it.
  static RealApplyClock clock;
  ProcessEnvironment env;
  ApplyContext context;
  context.updates = updates_dir(env);
  // An empty value would turn the tool paths relative to the working
  // directory, so it counts as unset.
  context.system_root = env.get_non_empty("SystemRoot").value_or("C:\\Windows");
  std::error_code error;
  context.executable = std::filesystem::read_symlink("/proc/self/exe", error);
  // With an empty path the first stage fails when it tries to open the program for copying.
  if (error) context.executable.clear();
  context.version = running_version();
  context.public_key = std::string(public_key);
  context.runner = &runner;
  context.clock = &clock;
  return context;
}

int run_apply_update(const ApplyContext& context) {
  auto staged = stage_update(context);
  if (staged) return 0;
  apply_log(context, "stage 1 failed: " + staged.error());
  // stage_update returns only a text, so the record is read again for its version. Without a
  // readable record and a release version, the log line is all that is kept.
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
    // Success implies that install_staged has filled the record, so it can be read without a test
    // here.
    apply_log(context, "installed " + record->version);
  } else {
    apply_log(context, "not installed: " + installed.error());
    if (record && is_release_version(record->version))
      write_last_failure(context.updates, record->version, installed.error());
    result = 1;
  }

  // Runs after a failed install too, since the shell may already have been ended. A failed
  // relaunch is logged but does not change the result.
  auto relaunched =
      context.runner->run({system32(context) / "schtasks.exe", {"/Run", "/TN", kLaunchTask}});
  if (!relaunched || !relaunched->success())
    apply_log(context, "could not relaunch the till app; it starts again at the next sign-in");
  return result;
}

void wait_for_shell(const ApplyContext& context) {
  const auto deadline = context.clock->now() + kShellWaitLimit;
  // The list is read before the clock, so a shell that has already gone costs no sleep, and one
  // last look is taken at the limit before the shell is killed.
  while (shell_listed(context)) {
    if (context.clock->now() >= deadline) {
      (void)context.runner->run({system32(context) / "taskkill.exe", {"/IM", kShellImage, "/F"}});
      return;
    }
    context.clock->sleep(kShellWaitStep);
  }
}

// Builds a PowerShell line that stops the node processes whose program lies under the install
// folder. "C:/Till's App/" becomes 'C:\Till''s App\' in it.
std::optional<std::string> agent_stop_command(std::string_view install) {
  std::string folder;
  for (std::size_t i = 0; i < install.size(); ++i) {
    const char c = install[i];
    if (c == '/') {
      folder += '\\';  // the same separator as the paths it is compared with
    } else if (c == '\'') {
      // Inside a single-quoted PowerShell string a doubled quote stands for one; a single one
      // would end the string and leave the rest of the path to be read as code.
      folder += "''";
    } else if (is_smart_quote(install.substr(i))) {
      const std::string_view quote = install.substr(i, 3);
      folder.append(quote).append(quote);
      // The quote is three bytes long; the loop's own step skips the third.
      i += 2;
    } else {
      folder += c;
    }
  }
  while (folder.ends_with('\\')) folder.pop_back();
  // An install folder of "" or "/" ends up empty here. Going on would leave a lone separator as
  // the prefix.
  if (folder.empty()) return std::nullopt;
  // The trailing separator keeps C:\App from matching C:\App2.
  folder += '\\';
  // The test of $_.Path passes over processes that report no path. Case is ignored, as Windows
  // does for paths.
  return "Get-Process -Name node -ErrorAction SilentlyContinue | Where-Object { $_.Path -and "
         "$_.Path.StartsWith('" +
         folder +
         "', [System.StringComparison]::OrdinalIgnoreCase) } | Stop-Process -Force "
         "-ErrorAction SilentlyContinue";
}

}  // namespace larko::updater
