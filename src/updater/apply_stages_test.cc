// Both applier stages run for real against stand-in system tools: shell
// scripts at the tools' paths in a throwaway SystemRoot that record each run.
// The library entry points run with a throwaway signing key, so every case
// can reach the installer; the real executable trusts only its built-in key
// and so runs the cases decided before the signature is checked, and shows
// that it refuses a release signed with any other key.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "build_info.h"
#include "core/json.h"
#include "core/process.h"
#include "testing/temp_dir.h"
#include "updater/apply.h"
#include "updater/failure.h"
#include "updater/records.h"
#include "updater/testing/tools.h"

namespace larko::updater {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using larko::testing::read_text;
using larko::testing::TempDir;
using larko::testing::write_text;
using Lines = std::vector<std::string>;
using testing::MinisignKey;

const std::string kRunning = build::kVersion[0] != '\0' ? build::kVersion : "0.0.0";
const std::string kNew = "9999.0.0";
constexpr char kRelaunchFailed[] =
    "could not relaunch the till app; it starts again at the next sign-in";

enum class Twist {
  kNone,
  kNoPending,
  kForeignFile,      // the record names a file outside the updates directory
  kLinkedUpdates,    // the updates directory is a symbolic link
  kTampered,         // the download changed after it was signed
  kNoSchtasks,       // schtasks.exe is missing
  kNoInstallFolder,  // the second stage is handed an empty installation folder
};

struct Scene;

struct StageCase {
  const char* name;
  Twist twist = Twist::kNone;
  std::string version = kNew;
  std::string installer = "exit 0";  // the end of the stand-in installer
  int status = 0;                    // the exit status of the last stage that ran
  std::function<Lines(const Scene&)> log;
  std::optional<std::string> reason;  // nothing: no "last-failure.json"
  bool reason_cut = false;            // `reason` is only the start
  bool pending_kept = true;
  bool download_kept = true;
  std::function<Lines(const Scene&)> tools = [](const Scene&) { return Lines{}; };
  bool second_stage = false;  // the first stage hands over
  bool no_signature = false;  // decided before any signature is checked
};

void write_executable(const fs::path& path, const std::string& content) {
  write_text(path, content);
  ::chmod(path.c_str(), 0755);
}

void write_script(const fs::path& path, const std::string& body) {
  write_executable(path, "#!/bin/sh\n" + body);
}

// A script line that appends "name|arg|arg…" to `calls`, then the values
// of `variables` (each "|NAME=value").
std::string record_call(const std::string& name, const fs::path& calls,
                        const Lines& variables = {}) {
  std::string format = "%s", values = " \"$line\"";
  for (const std::string& variable : variables) {
    format += "|" + variable + "=%s";
    values += " \"$" + variable + "\"";
  }
  return "line=" + name + "; for a in \"$@\"; do line=\"$line|$a\"; done\nprintf '" + format +
         "\\n'" + values + " >> '" + calls.string() + "'\n";
}

/// A throwaway machine: SystemRoot with the stand-in tools, a data home with
/// the updates directory, a signed release waiting there and a stand-in for
/// the running executable that records how the second stage was started.
struct Scene {
  Scene(const StageCase& c, const MinisignKey& key) : version(c.version) {
    const fs::path& root = dir.path();
    win = root / "win";
    data = root / "data";
    updates = data / "larko" / "updates";
    calls = root / "calls";
    handoff = root / "handoff";
    app = root / "Larko's app" / "larko";

    if (c.twist == Twist::kLinkedUpdates) {
      fs::create_directories(root / "real-updates");
      fs::create_directories(updates.parent_path());
      fs::create_directory_symlink(root / "real-updates", updates);
    } else {
      fs::create_directories(updates);
    }

    const fs::path sys = win / "System32";
    write_script(sys / "tasklist.exe",
                 record_call("tasklist.exe", calls) +
                     "echo 'INFO: No tasks are running which match the specified criteria.'\n");
    write_script(sys / "taskkill.exe", record_call("taskkill.exe", calls));
    write_script(sys / "WindowsPowerShell" / "v1.0" / "powershell.exe",
                 record_call("powershell.exe", calls));
    if (c.twist != Twist::kNoSchtasks)
      write_script(sys / "schtasks.exe", record_call("schtasks.exe", calls));
    write_script(app, "printf '%s\\n' \"$@\" > '" + handoff.string() + ".tmp' && mv '" +
                          handoff.string() + ".tmp' '" + handoff.string() + "'\n");

    // The installer: signed where it was built, then put in place.
    const std::string release_name = release_path("", version).string();
    const fs::path built = root / "release" / release_name;
    write_script(built, record_call("setup.exe", calls, {"TEMP", "TMP"}) + c.installer + "\n");
    const std::string signature = key.sign(built, "file:" + release_name);

    download = c.twist == Twist::kForeignFile ? root / "elsewhere" / release_name
                                              : release_path(updates, version);
    download_bytes = read_text(built);
    if (c.twist == Twist::kTampered) download_bytes += "# changed after signing\n";
    write_executable(download, download_bytes);

    record = PendingUpdate{version, download.string(), signature, 1234};
    if (c.twist != Twist::kNoPending) {
      EXPECT_TRUE(write_pending(updates, record));
    }
  }

  std::string tasklist() const { return "tasklist.exe|/FI|IMAGENAME eq larko.exe|/NH"; }
  std::string powershell() const {
    return "powershell.exe|-NoProfile|-NonInteractive|-Command|" + *agent_stop_command(install);
  }
  std::string setup() const {
    return "setup.exe|/S|/UPDATE|TEMP=" + stage.string() + "|TMP=" + stage.string();
  }
  std::string schtasks() const { return "schtasks.exe|/Run|/TN|larko-launch"; }
  std::string not_own() const {
    return "pending update file is not the one downloaded (" + download.string() + ")";
  }

  TempDir dir;
  std::string version;
  fs::path win, data, updates, calls, handoff, app, download;
  std::string download_bytes;
  PendingUpdate record;
  fs::path stage;       // found after the first stage
  std::string install;  // the folder the second stage was handed
};

std::vector<StageCase> stage_cases() {
  auto all_tools = [](const Scene& s) {
    return Lines{s.tasklist(), s.powershell(), s.setup(), s.schtasks()};
  };
  auto relaunch_only = [](const Scene& s) { return Lines{s.schtasks()}; };
  auto not_own = [](const Scene& s) { return Lines{"stage 1 failed: " + s.not_own()}; };
  return {
      {.name = "nothing pending",
       .twist = Twist::kNoPending,
       .status = 1,
       .log = [](const Scene&) { return Lines{"stage 1 failed: nothing pending"}; },
       .pending_kept = false,
       .no_signature = true},
      {.name = "a file outside the updates directory",
       .twist = Twist::kForeignFile,
       .status = 1,
       .log = not_own,
       .reason = "pending update file is not the one downloaded (",
       .reason_cut = true,
       .no_signature = true},
      {.name = "an updates directory that is a symbolic link",
       .twist = Twist::kLinkedUpdates,
       .status = 1,
       .log = not_own,
       .no_signature = true},
      {.name = "a version of 41 characters",
       .version = std::string(41, '7'),
       .status = 1,
       .log = not_own,
       .no_signature = true},
      {.name = "not newer than the running version",
       .version = kRunning,
       .status = 1,
       .log =
           [](const Scene&) {
             return Lines{"not installed: " + kRunning + " is not newer than installed " +
                          kRunning};
           },
       .reason = kRunning + " is not newer than installed " + kRunning,
       .tools = relaunch_only,
       .second_stage = true,
       .no_signature = true},
      {.name = "a setup file changed after signing",
       .twist = Twist::kTampered,
       .status = 1,
       .log =
           [](const Scene&) {
             return Lines{
                 "not installed: signature does not match: the signature does not verify for "
                 "this file"};
           },
       .reason = "installer signature check failed",
       .tools = relaunch_only,
       .second_stage = true},
      {.name = "an installer that exits 3",
       .installer = "exit 3",
       .status = 1,
       .log = [](const Scene&) { return Lines{"not installed: installer exited with code 3"}; },
       .reason = "the installer exited with code 3",
       .tools = all_tools,
       .second_stage = true},
      {.name = "an installer killed by a signal",
       .installer = "kill -KILL $$",
       .status = 1,
       .log = [](const Scene&) { return Lines{"not installed: installer exited with signal 9"}; },
       .reason = "installer exited with signal 9",
       .tools = all_tools,
       .second_stage = true},
      {.name = "success",
       .status = 0,
       .log = [](const Scene&) { return Lines{"installed " + kNew}; },
       .pending_kept = false,
       .download_kept = false,
       .tools = all_tools,
       .second_stage = true},
      {.name = "success without an installation folder",
       .twist = Twist::kNoInstallFolder,
       .status = 0,
       .log = [](const Scene&) { return Lines{"installed " + kNew}; },
       .pending_kept = false,
       .download_kept = false,
       .tools =
           [](const Scene& s) {
             return Lines{s.tasklist(), s.setup(), s.schtasks()};
           },
       .second_stage = true},
      {.name = "schtasks missing",
       .twist = Twist::kNoSchtasks,
       .status = 0,
       .log =
           [](const Scene&) {
             return Lines{"installed " + kNew, kRelaunchFailed};
           },
       .pending_kept = false,
       .download_kept = false,
       .tools =
           [](const Scene& s) {
             return Lines{s.tasklist(), s.powershell(), s.setup()};
           },
       .second_stage = true},
  };
}

Lines lines_of(const std::string& text) {
  Lines lines;
  std::size_t start = 0;
  for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
    lines.push_back(text.substr(start, end - start));
  if (start < text.size()) lines.push_back(text.substr(start));
  return lines;
}

// The apply log's messages; each line must have the update-log form.
Lines apply_log_messages(const Scene& s) {
  static const std::regex kLine(R"(\[update [0-9]+\] (.*))");
  Lines messages;
  for (const std::string& line : lines_of(read_text(s.updates / kApplyLogFile))) {
    std::smatch match;
    EXPECT_TRUE(std::regex_match(line, match, kLine)) << line;
    messages.push_back(match[1]);
  }
  return messages;
}

// The one stage directory under %SystemRoot%\Temp, named for `pid`; empty
// when there is none.
fs::path find_stage(const Scene& s, pid_t pid) {
  std::error_code error;
  std::vector<fs::path> found;
  for (const auto& entry : fs::directory_iterator(s.win / "Temp", error)) found.push_back(entry);
  if (found.empty()) return {};
  EXPECT_EQ(found.size(), 1u);
  const std::regex name("larko-update-" + std::to_string(pid) + "-[0-9]+");
  EXPECT_TRUE(std::regex_match(found[0].filename().string(), name)) << found[0];
  return found[0];
}

void expect_stage_contents(const Scene& s, const fs::path& executable) {
  EXPECT_EQ(read_text(s.stage / "larko-apply.exe"), read_text(executable));
  EXPECT_EQ(::access((s.stage / "larko-apply.exe").c_str(), X_OK), 0);
  EXPECT_EQ(read_text(s.stage / "setup.exe"), s.download_bytes);
  const Json record = {{"at", s.record.at},
                       {"file", s.record.file},
                       {"signature", s.record.signature},
                       {"version", s.record.version}};
  EXPECT_EQ(read_text(s.stage / kPendingFile), to_compact_json(record));
}

void expect_outcome(const StageCase& c, const Scene& s, int status) {
  EXPECT_EQ(status, c.status);
  EXPECT_EQ(apply_log_messages(s), c.log(s));
  const std::string failure = read_text(s.updates / kLastFailureFile);
  if (!c.reason) {
    EXPECT_EQ(failure, "") << "no failure record expected";
  } else {
    auto json = parse_json(failure);
    ASSERT_TRUE(json) << failure;
    EXPECT_EQ(string_member(*json, "version"), c.version);
    const std::string reason = string_member(*json, "reason").value_or("");
    if (c.reason_cut)
      EXPECT_TRUE(reason.starts_with(*c.reason)) << reason;
    else
      EXPECT_EQ(reason, *c.reason);
  }
  EXPECT_EQ(fs::exists(s.updates / kPendingFile), c.pending_kept);
  EXPECT_EQ(fs::exists(s.download), c.download_kept);
  EXPECT_EQ(lines_of(read_text(s.calls)), c.tools(s));
}

// Waits for the stand-in executable to record how it was started.
Lines wait_for_handoff(const Scene& s) {
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (!fs::exists(s.handoff) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(10ms);
  return lines_of(read_text(s.handoff));
}

class ApplyStages : public ::testing::Test {
 protected:
  TempDir keys_;
  MinisignKey key_{keys_.path()};
};

TEST_F(ApplyStages, LibraryEntryPointsWithTheirOwnKey) {
  for (const StageCase& c : stage_cases()) {
    SCOPED_TRACE(c.name);
    Scene s(c, key_);
    ProcessToolRunner runner;
    RealApplyClock clock;
    const ApplyContext context{s.updates,         s.win,   s.app, kRunning,
                               key_.public_key(), &runner, &clock};

    int status = run_apply_update(context);
    s.stage = find_stage(s, ::getpid());
    if (c.second_stage) {
      ASSERT_EQ(status, 0);
      ASSERT_FALSE(s.stage.empty());
      expect_stage_contents(s, s.app);
      const Lines handed = wait_for_handoff(s);
      ASSERT_EQ(handed,
                (Lines{"--apply-update-stage2", s.stage.string(), s.app.parent_path().string()}));
      s.install = c.twist == Twist::kNoInstallFolder ? "" : handed[2];
      status = run_apply_update_stage2(s.stage, s.install, context);
    } else {
      EXPECT_TRUE(s.stage.empty()) << "no stage for a first stage that fails";
      EXPECT_FALSE(fs::exists(s.handoff));
    }
    expect_outcome(c, s, status);
  }
}

// ---- Through the real executable ------------------------------------------

struct GroupRun {
  pid_t leader = -1;
  int first = -1;           // the exit status of the first stage
  std::vector<int> others;  // those of processes it left behind (the second stage)
  bool timed_out = false;
};

int exit_status(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : -1; }

// Runs the executable with `args` in a process group of its own and waits,
// up to a minute, for every process of the group: orphans come back to this
// process, which is their subreaper. The group is killed afterwards.
GroupRun run_in_group(const Lines& args, const Lines& env) {
  Lines argv = {LARKO_EXECUTABLE};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> c_argv, c_env;
  for (const std::string& arg : argv) c_argv.push_back(const_cast<char*>(arg.c_str()));
  c_argv.push_back(nullptr);
  for (const std::string& item : env) c_env.push_back(const_cast<char*>(item.c_str()));
  c_env.push_back(nullptr);

  GroupRun run;
  run.leader = ::fork();
  if (run.leader == 0) {
    ::setpgid(0, 0);
    const int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, 0);
    ::dup2(null, 1);
    ::dup2(null, 2);
    ::execve(c_argv[0], c_argv.data(), c_env.data());
    ::_exit(127);
  }
  if (run.leader < 0) return run;
  ::setpgid(run.leader, run.leader);  // either side may win the race

  const auto deadline = std::chrono::steady_clock::now() + 60s;
  for (;;) {
    int status = 0;
    const pid_t done = ::waitpid(-run.leader, &status, WNOHANG);
    if (done == run.leader) {
      run.first = exit_status(status);
    } else if (done > 0) {
      run.others.push_back(exit_status(status));
    } else if (done < 0 && errno == ECHILD) {
      break;
    } else if (done < 0 && errno != EINTR) {
      ADD_FAILURE() << "waitpid: " << errno;
      break;
    } else if (std::chrono::steady_clock::now() > deadline) {
      run.timed_out = true;
      ::killpg(run.leader, SIGKILL);
      while (::waitpid(-run.leader, nullptr, 0) > 0) {
      }
      break;
    } else {
      std::this_thread::sleep_for(10ms);
    }
  }
  ::killpg(run.leader, SIGKILL);
  return run;
}

class ApplyExecutable : public ApplyStages {
 protected:
  static void SetUpTestSuite() { ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0); }

  // The first stage through the executable, and the second stage it starts.
  int run_both(Scene& s) {
    Lines env;
    for (std::string& item : current_environment()) {
      if (item.starts_with("SystemRoot=") || item.starts_with("XDG_DATA_HOME=") ||
          item.starts_with("HOME="))
        continue;
      env.push_back(std::move(item));
    }
    env.push_back("SystemRoot=" + s.win.string());
    env.push_back("XDG_DATA_HOME=" + s.data.string());
    env.push_back("HOME=" + (s.dir / "home").string());

    const GroupRun run = run_in_group({"--apply-update"}, env);
    EXPECT_FALSE(run.timed_out);
    s.stage = find_stage(s, run.leader);
    s.install = fs::path(LARKO_EXECUTABLE).parent_path().string();
    if (run.first != 0) {
      EXPECT_TRUE(s.stage.empty()) << "no stage for a first stage that fails";
      EXPECT_TRUE(run.others.empty());
      return run.first;
    }
    EXPECT_FALSE(s.stage.empty());
    EXPECT_EQ(run.others.size(), 1u) << "one second stage";
    return run.others.empty() ? -1 : run.others.back();
  }
};

TEST_F(ApplyExecutable, CasesDecidedBeforeTheSignature) {
  for (const StageCase& c : stage_cases()) {
    if (!c.no_signature) continue;
    SCOPED_TRACE(c.name);
    Scene s(c, key_);
    const int status = run_both(s);
    if (c.second_stage) expect_stage_contents(s, LARKO_EXECUTABLE);
    expect_outcome(c, s, status);
  }
}

TEST_F(ApplyExecutable, TrustsOnlyTheBuiltInKey) {
  const StageCase c{.name = "signed with another key"};
  Scene s(c, key_);
  const int status = run_both(s);

  EXPECT_EQ(status, 1);
  const Lines log = apply_log_messages(s);
  ASSERT_EQ(log.size(), 1u);
  EXPECT_TRUE(log[0].starts_with("not installed: ")) << log[0];
  auto failure = parse_json(read_text(s.updates / kLastFailureFile));
  ASSERT_TRUE(failure);
  EXPECT_EQ(string_member(*failure, "reason"), "installer signature check failed");
  EXPECT_TRUE(fs::exists(s.updates / kPendingFile));
  EXPECT_TRUE(fs::exists(s.download));
  EXPECT_EQ(lines_of(read_text(s.calls)), Lines{s.schtasks()}) << "the installer never ran";
}

}  // namespace
}  // namespace larko::updater
