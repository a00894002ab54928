// Both applier stages run for real against stand-in system tools: shell
// scripts at the tools' paths in a throwaway SystemRoot that record each run.
// The installers are PE programs (headers for 64-bit x86) followed by a
// script, which the test's runner runs with sh from the very file the
// applier hands it; everything else it runs as the applier would. The
// library entry points run with a throwaway signing key, so every case can
// reach the installer. The real executable, built for this system, must
// refuse both run modes without doing anything.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "build_info.h"
#include "core/files.h"
#include "core/json.h"
#include "core/process.h"
#include "core/unique_fd.h"
#include "testing/temp_dir.h"
#include "updater/apply_windows.h"
#include "updater/failure.h"
#include "updater/program_kind.h"
#include "updater/public_key.h"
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
  kSwapped,          // tasklist.exe replaces the staged setup.exe with another program
};

// What the signed installer is.
enum class Program {
  kPe,        // a PE program for 64-bit x86, like the reference
  kPeForArm,  // a PE program for 64-bit ARM
  kElf,       // an ELF program for 64-bit x86
  kScript,    // a shell script
};

constexpr std::uint16_t kPeX64 = 0x8664, kPeArm64 = 0xAA64;
constexpr std::uint16_t kElfX64 = 62;
// The DOS header (0x40 bytes), the signature and the file header.
constexpr std::size_t kPeHeaderSize = 0x40 + 4 + 20;

// The headers of a PE program as the loader reads them: "MZ", e_lfanew (at
// 0x3C) pointing just past the DOS header, "PE\0\0", then the file header
// with the machine and the characteristics marking an executable image.
std::string pe_header(std::uint16_t machine) {
  std::string bytes(kPeHeaderSize, '\0');
  bytes[0] = 'M';
  bytes[1] = 'Z';
  bytes[0x3C] = 0x40;
  bytes.replace(0x40, 2, "PE");
  bytes[0x44] = static_cast<char>(machine & 0xff);
  bytes[0x45] = static_cast<char>(machine >> 8);
  bytes[0x40 + 22] = 0x02;
  return bytes;
}

// The header of a 64-bit little-endian ELF executable for `machine`.
std::string elf_header(std::uint16_t machine) {
  std::string bytes(64, '\0');
  bytes.replace(0, 4,
                "\x7f"
                "ELF");
  bytes[4] = 2;   // 64-bit
  bytes[5] = 1;   // little-endian
  bytes[6] = 1;   // version
  bytes[16] = 2;  // an executable
  bytes[18] = static_cast<char>(machine & 0xff);
  bytes[19] = static_cast<char>(machine >> 8);
  return bytes;
}

std::string program_file(Program program, const std::string& script) {
  switch (program) {
    case Program::kPe:
      return pe_header(kPeX64) + script;
    case Program::kPeForArm:
      return pe_header(kPeArm64) + script;
    case Program::kElf:
      return elf_header(kElfX64) + script;
    case Program::kScript:
      break;
  }
  return script;
}

struct Scene;

struct StageCase {
  const char* name;
  Twist twist = Twist::kNone;
  std::string version = kNew;
  std::string installer = "exit 0";  // the end of the stand-in installer
  Program program = Program::kPe;
  int status = 0;  // the exit status of the last stage that ran
  std::function<Lines(const Scene&)> log;
  bool log_cut = false;               // each line of `log` is only the start
  std::optional<std::string> reason;  // nothing: no "last-failure.json"
  bool reason_cut = false;            // `reason` is only the start
  bool pending_kept = true;
  bool download_kept = true;
  std::function<Lines(const Scene&)> tools = [](const Scene&) { return Lines{}; };
  bool second_stage = false;  // the first stage hands over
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
/// the updates directory, a signed release waiting there, a stand-in for
/// the running executable that records how the second stage was started, and
/// a PE program for 64-bit x86 as the program the installer must match.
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

    reference = root / "reference.exe";
    write_executable(reference, pe_header(kPeX64));

    // Another program that another process puts in place of the staged
    // installer once the second stage has begun to wait for the shell.
    std::string swap;
    if (c.twist == Twist::kSwapped) {
      swapped = root / "swapped.exe";
      write_executable(swapped, pe_header(kPeX64) + "#!/bin/sh\n" +
                                    record_call("swapped.exe", calls) + "exit 0\n");
      swap = "for d in '" + (win / "Temp").string() + "'/larko-update-*; do cp '" +
             swapped.string() + "' \"$d/.swap\" && mv -f \"$d/.swap\" \"$d/setup.exe\"; done\n";
    }

    const fs::path sys = win / "System32";
    write_script(sys / "tasklist.exe",
                 record_call("tasklist.exe", calls) + swap +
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
    write_executable(
        built,
        program_file(c.program, "#!/bin/sh\n" + record_call("setup.exe", calls, {"TEMP", "TMP"}) +
                                    c.installer + "\n"));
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
  fs::path win, data, updates, calls, handoff, app, download, reference, swapped;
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
  auto not_for_this_till = [](const Scene&) {
    return Lines{"not installed: " + std::string(kNotForThisTill) + " ("};
  };
  return {
      {.name = "nothing pending",
       .twist = Twist::kNoPending,
       .status = 1,
       .log = [](const Scene&) { return Lines{"stage 1 failed: nothing pending"}; },
       .pending_kept = false},
      {.name = "a file outside the updates directory",
       .twist = Twist::kForeignFile,
       .status = 1,
       .log = not_own,
       .reason = "pending update file is not the one downloaded (",
       .reason_cut = true},
      {.name = "an updates directory that is a symbolic link",
       .twist = Twist::kLinkedUpdates,
       .status = 1,
       .log = not_own},
      {.name = "a version of 41 characters",
       .version = std::string(41, '7'),
       .status = 1,
       .log = not_own},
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
       .second_stage = true},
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
      {.name = "a setup file replaced after it was checked",
       .twist = Twist::kSwapped,
       .status = 0,
       .log = [](const Scene&) { return Lines{"installed " + kNew}; },
       .pending_kept = false,
       .download_kept = false,
       .tools = all_tools,
       .second_stage = true},
      {.name = "a shell script",
       .program = Program::kScript,
       .status = 1,
       .log = not_for_this_till,
       .log_cut = true,
       .reason = "the release is not made for this till",
       .tools = relaunch_only,
       .second_stage = true},
      {.name = "an ELF program",
       .program = Program::kElf,
       .status = 1,
       .log = not_for_this_till,
       .log_cut = true,
       .reason = "the release is not made for this till",
       .tools = relaunch_only,
       .second_stage = true},
      {.name = "a PE program for another processor",
       .program = Program::kPeForArm,
       .status = 1,
       .log = not_for_this_till,
       .log_cut = true,
       .reason = "the release is not made for this till",
       .tools = relaunch_only,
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
  // Only this account may read, change or replace what is staged.
  struct stat st;
  ASSERT_EQ(::lstat(s.stage.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0700u);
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
  const Lines log = apply_log_messages(s), expected_log = c.log(s);
  if (c.log_cut) {
    ASSERT_EQ(log.size(), expected_log.size()) << ::testing::PrintToString(log);
    for (std::size_t i = 0; i < log.size(); ++i)
      EXPECT_TRUE(log[i].starts_with(expected_log[i])) << log[i];
  } else {
    EXPECT_EQ(log, expected_log);
  }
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

/// Runs what the applier asks for as the applier's own runner would, except
/// a program that begins with PE headers, which cannot run here: the script
/// after its headers is run with sh, read from the very file the applier
/// named, so that it is that file's bytes that run.
class StandInRunner final : public ToolRunner {
 public:
  explicit StandInRunner(fs::path scratch) : scratch_(std::move(scratch)) {}

  std::expected<ToolRun, std::string> run(const ToolCommand& command) override {
    const std::string bytes = read_text(command.program);
    if (!bytes.starts_with("MZ")) return real_.run(command);
    const fs::path script = scratch_ / ("program-" + std::to_string(++runs_));
    write_text(script, bytes.substr(std::min(bytes.size(), kPeHeaderSize)));
    ToolCommand through_sh{"/bin/sh", {script.string()}, command.env};
    through_sh.args.insert(through_sh.args.end(), command.args.begin(), command.args.end());
    return real_.run(through_sh);
  }

 private:
  ProcessToolRunner real_;
  fs::path scratch_;
  int runs_ = 0;
};

/// Real time, except the wall time the stage is named for, once fixed.
class TestClock final : public Clock {
 public:
  time_point now() override { return real_.now(); }
  bool sleep_for(std::chrono::milliseconds duration, std::stop_token stop) override {
    return real_.sleep_for(duration, std::move(stop));
  }
  std::chrono::system_clock::time_point wall_now() override {
    return wall ? *wall : real_.wall_now();
  }

  std::optional<std::chrono::system_clock::time_point> wall;

 private:
  SystemClock real_;
};

class ApplyStages : public ::testing::Test {
 protected:
  // A mask that leaves new folders open to every account unless the applier
  // closes them itself.
  void SetUp() override { old_mask_ = ::umask(022); }
  void TearDown() override { ::umask(old_mask_); }

  ApplyContext context_for(const Scene& s, std::string_view public_key) {
    return ApplyContext{.updates = s.updates,
                        .system_root = s.win,
                        .executable = s.app,
                        .reference_program = s.reference,
                        .running_version = kRunning,
                        .public_key = std::string(public_key),
                        .runner = &runner_,
                        .clock = &clock_};
  }

  TempDir keys_, scratch_;
  MinisignKey key_{keys_.path()};
  StandInRunner runner_{scratch_.path()};
  TestClock clock_;
  mode_t old_mask_ = 0;
};

TEST_F(ApplyStages, LibraryEntryPointsWithTheirOwnKey) {
  for (const StageCase& c : stage_cases()) {
    SCOPED_TRACE(c.name);
    Scene s(c, key_);
    const ApplyContext context = context_for(s, key_.public_key());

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
      if (c.twist == Twist::kSwapped) {
        // The staged file was replaced, and still the checked bytes ran.
        EXPECT_EQ(read_text(s.stage / "setup.exe"), read_text(s.swapped));
      }
    } else {
      EXPECT_TRUE(s.stage.empty()) << "no stage for a first stage that fails";
      EXPECT_FALSE(fs::exists(s.handoff));
    }
    expect_outcome(c, s, status);
  }
}

TEST_F(ApplyStages, FirstStageRefusesWhateverIsAtTheStageName) {
  struct Case {
    const char* name;
    bool link;    // the name is a link to a path elsewhere; else a folder
    bool target;  // there is a folder where the link points
  };
  const Case cases[] = {
      {"a folder", false, true},
      {"a link to a folder", true, true},
      {"a link to nothing", true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Scene s(StageCase{.name = c.name}, key_);
    clock_.wall = std::chrono::system_clock::time_point(std::chrono::nanoseconds(1234567890123));
    const fs::path at =
        s.win / "Temp" / ("larko-update-" + std::to_string(::getpid()) + "-1234567890123");
    const fs::path planted = c.link ? s.dir / "elsewhere" : at;
    fs::create_directories(s.win / "Temp");
    if (c.target) fs::create_directory(planted);
    if (c.link) fs::create_directory_symlink(planted, at);

    EXPECT_EQ(run_apply_update(context_for(s, key_.public_key())), 1);

    EXPECT_EQ(apply_log_messages(s),
              (Lines{"stage 1 failed: " + at.string() + ": " + system_error_text(EEXIST)}));
    EXPECT_EQ(fs::is_symlink(at), c.link);
    EXPECT_EQ(fs::exists(planted), c.target);
    EXPECT_EQ(testing::names_in(planted), std::set<std::string>{}) << "nothing written into it";
    EXPECT_FALSE(fs::exists(s.handoff)) << "no second stage";
  }
}

TEST_F(ApplyStages, TrustsOnlyTheKeyItIsGiven) {
  // Signed with the throwaway key, while the context trusts the built-in one.
  const StageCase c{.name = "signed with another key"};
  Scene s(c, key_);
  const ApplyContext context = context_for(s, built_in_update_key());
  ASSERT_EQ(run_apply_update(context), 0);
  s.stage = find_stage(s, ::getpid());
  ASSERT_FALSE(s.stage.empty());
  wait_for_handoff(s);

  EXPECT_EQ(run_apply_update_stage2(s.stage, s.app.parent_path().string(), context), 1);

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

// ---- Through the real executable ------------------------------------------

struct GroupRun {
  pid_t leader = -1;
  int first = -1;           // the exit status of the executable
  std::vector<int> others;  // those of processes it left behind
  bool timed_out = false;
};

int exit_status(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : -1; }

// Runs the executable with `args` in `cwd`, in a process group of its own,
// standard output and error to `out_fd`, and waits, up to a minute, for
// every process of the group: orphans come back to this process, which is
// their subreaper. The group is killed afterwards.
GroupRun run_in_group(const Lines& args, const Lines& env, const fs::path& cwd, int out_fd) {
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
    ::dup2(out_fd, 1);
    ::dup2(out_fd, 2);
    if (::chdir(cwd.c_str()) == 0) ::execve(c_argv[0], c_argv.data(), c_env.data());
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

// Every entry under `dir` with what it holds: a folder as "/", a link as
// "-> target", a file as its bytes.
std::map<std::string, std::string> snapshot(const fs::path& dir) {
  std::map<std::string, std::string> entries;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    const std::string name = fs::relative(entry.path(), dir).string();
    if (entry.is_symlink())
      entries[name] = "-> " + fs::read_symlink(entry.path()).string();
    else if (entry.is_directory())
      entries[name] = "/";
    else
      entries[name] = read_text(entry.path());
  }
  return entries;
}

class ApplyExecutable : public ApplyStages {
 protected:
  static void SetUpTestSuite() { ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0); }
};

TEST_F(ApplyExecutable, BothRunModesRefuseAndDoNothing) {
  struct Case {
    const char* name;
    bool second_stage;
    bool system_root;  // SystemRoot names the scene's; else it is unset
  };
  const Case cases[] = {
      {"first stage", false, true},
      {"first stage without SystemRoot", false, false},
      {"second stage", true, true},
      {"second stage without SystemRoot", true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Scene s(StageCase{.name = c.name}, key_);
    // The tools where "C:\Windows", read as a relative path, leads from the
    // working folder, which another account may have filled.
    const fs::path work = s.dir / "work";
    const fs::path planted = work / "C:\\Windows" / "System32";
    for (const std::string tool : {"tasklist.exe", "taskkill.exe", "schtasks.exe"})
      write_script(planted / tool, record_call("planted-" + tool, s.calls));
    write_script(planted / "WindowsPowerShell" / "v1.0" / "powershell.exe",
                 record_call("planted-powershell.exe", s.calls));
    Lines args = {"--apply-update"};
    if (c.second_stage) {
      // A stage as the first stage leaves it.
      ASSERT_EQ(run_apply_update(context_for(s, key_.public_key())), 0);
      s.stage = find_stage(s, ::getpid());
      ASSERT_FALSE(s.stage.empty());
      ASSERT_FALSE(wait_for_handoff(s).empty());
      args = {"--apply-update-stage2", s.stage.string(), s.app.parent_path().string()};
    }
    Lines env;
    for (std::string& item : current_environment()) {
      if (item.starts_with("SystemRoot=") || item.starts_with("XDG_DATA_HOME=") ||
          item.starts_with("HOME="))
        continue;
      env.push_back(std::move(item));
    }
    if (c.system_root) env.push_back("SystemRoot=" + s.win.string());
    env.push_back("XDG_DATA_HOME=" + s.data.string());
    env.push_back("HOME=" + (s.dir / "home").string());
    const auto before = snapshot(s.dir.path());
    TempDir out;
    UniqueFd output(
        ::open((out / "output").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    ASSERT_TRUE(output);

    const GroupRun run = run_in_group(args, env, work, output.get());

    EXPECT_FALSE(run.timed_out);
    EXPECT_EQ(run.first, 1);
    EXPECT_TRUE(run.others.empty()) << "nothing started";
    EXPECT_EQ(read_text(out / "output"), std::string(kApplierRefusal) + "\n");
    EXPECT_EQ(read_text(s.calls), "") << "no tool ran";
    EXPECT_EQ(snapshot(s.dir.path()), before) << "nothing written";
  }
}

}  // namespace
}  // namespace larko::updater
