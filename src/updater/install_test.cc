/*
 * Runs the installer against real files in temporary directories, a local update server and
 * signatures made on the spot. The Install tests follow one path: download() writes and signs a
 * release with its record, inputs() builds the context and settings, a test breaks or bends
 * something, and install() runs install_pending with callbacks that only note their calls in
 * calls_. Server and key are shared by those tests, so the routes are set again before each use.
 * The swap tests call swap_image directly or through a separate tool process that is killed
 * midway, then check that the names and bytes left on disk are whole.
 */
#include "updater/install.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <functional>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include "core/json.h"
#include "core/text.h"
#include "core/unique_fd.h"
#include "testing/fake_clock.h"
#include "testing/temp_dir.h"
#include "updater/failure.h"
#include "updater/records.h"
#include "updater/testing/tools.h"
#include "updater/trial.h"

namespace larko::updater {
namespace {

using namespace std::chrono_literals;
using larko::testing::read_text;
using larko::testing::TempDir;
using larko::testing::write_text;
using testing::logged_messages;
using testing::MinisignKey;
using testing::names_in;
using testing::UpdateServer;

// The running version is also written out in the route that offer() sets and in the expected
// request address, so a change here must be made there too.
constexpr char kRunning[] = "0.2.58";
// Must be newer than kRunning, or the installations meant to succeed would be refused. The
// expected log lines, errors and signed file names spell it out as "0.2.59".
constexpr char kVersion[] = "0.2.59";
constexpr char kImageName[] = "Larko-Till.AppImage";

TEST(CheckOwnDownload, OnlyTheShellsOwnFileInARealDirectory) {
  TempDir dir;
  const std::filesystem::path updates = dir / "updates";
  std::filesystem::create_directories(updates);
  // This link leads to the real updates directory, so paths through it resolve correctly and the
  // link itself is the one reason to refuse them.
  std::filesystem::create_directory_symlink(updates, dir / "linked");
  const std::string own = release_path(updates, kVersion).string();
  // The target "x" is never created, so the check has to recognise the link itself; following it
  // would find nothing there. The file of the "own download" case does not exist either, which
  // shows that a missing file is not refused here.
  std::filesystem::create_symlink(dir / "x", release_path(updates, "0.3.0"));

  struct Case {
    const char* name;
    std::filesystem::path updates;
    PendingUpdate pending;
    bool ok;
  };
  // In the length and slash cases `file` is built with release_path from the same version, so the
  // path agrees and the version text alone decides: 40 characters pass, 41 do not, and "0/1" fails
  // for its slash.
  const Case cases[] = {
      {"own download", updates, {kVersion, own, "s", 0}, true},
      {"40-character version",
       updates,
       {std::string(40, '1'), release_path(updates, std::string(40, '1')), "s", 0},
       true},
      {"41-character version",
       updates,
       {std::string(41, '1'), release_path(updates, std::string(41, '1')), "s", 0},
       false},
      {"slash in the version", updates, {"0/1", release_path(updates, "0/1"), "s", 0}, false},
      {"file outside the updates directory", updates, {kVersion, "/tmp/evil", "s", 0}, false},
      {"file of another version",
       updates,
       {kVersion, release_path(updates, "0.3.0"), "s", 0},
       false},
      {"file is a link", updates, {"0.3.0", release_path(updates, "0.3.0"), "s", 0}, false},
      {"updates directory is a link",
       dir / "linked",
       {kVersion, release_path(dir / "linked", kVersion), "s", 0},
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto checked = check_own_download(c.updates, c.pending);
    EXPECT_EQ(checked.has_value(), c.ok);
    if (!c.ok) {
      // The message quotes the file as the record gives it, for a bad version or a linked
      // directory just as for a wrong path.
      EXPECT_EQ(checked.error(),
                "pending update file is not the one downloaded (" + c.pending.file + ")");
    }
  }
}

// One update server and one signing key for every case; each case gets a
// fresh image, updates directory and routes.
class Install : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { shared_ = new Shared(); }
  static void TearDownTestSuite() {
    delete shared_;
    shared_ = nullptr;
  }

  // Member order matters: the key and the server directory are made inside `dir`, and the server
  // needs its directory. Destruction runs in reverse, so the server goes before the directory it
  // uses is removed.
  struct Shared {
    TempDir dir;
    MinisignKey key{dir.path()};
    // The initializer creates the directory as well as naming it, so it exists by the time
    // `server` is constructed from it.
    std::filesystem::path server_dir = [this] {
      std::filesystem::create_directory(dir / "server");
      return dir / "server";
    }();
    UpdateServer server{server_dir, nullptr};
  };
  static Shared* shared_;

  // Declared first because the paths below are derived from it. The updates directory is not
  // created here, which lets a test put a link in its place before anything is downloaded.
  TempDir work_;
  std::filesystem::path updates_ = work_ / "data" / "updates";
  std::filesystem::path log_ = work_ / "update.log";
  std::filesystem::path app_dir_ = work_ / "app";
  std::filesystem::path image_ = app_dir_ / kImageName;
  // Old and new images differ in fill and by one byte in length, so a partly overwritten or
  // wrongly cut file equals neither.
  const std::string old_bytes_ = testing::program_bytes(std::string(300000, 'o'));
  const std::string new_bytes_ = testing::program_bytes(std::string(300001, 'n'));
  // The callbacks of install() append here in the order they run; an empty list means that neither
  // the agent was stopped nor a relaunch asked for.
  std::vector<std::string> calls_;

  // The mode 0751 is an unusual one on purpose: finding it on the new image shows that it was
  // carried over from the old image and is not a default.
  void SetUp() override {
    write_text(image_, old_bytes_);
    ::chmod(image_.c_str(), 0751);
    offer(Json{{"body", manifest(kVersion)}});
  }

  // The address and signature here are placeholders. An installation takes its bytes from the
  // pending file and the signature from the record, so the manifest only has to show that the
  // version is still offered.
  static std::string manifest(const std::string& version) {
    return Json{
        {"version", version},
        {"platforms", {{"linux-x86_64", {{"url", "http://127.0.0.1:1/r"}, {"signature", "s"}}}}}}
        .dump();
  }

  // What the update server answers to this till's address.
  void offer(Json answer) {
    // `answer` describes one response: {"body": ...} for a manifest or {"status": 204} for a bare
    // status. The route names the running version, since that is what the till sends.
    shared_->server.set_routes(Json{{"/updates/linux/x86_64/0.2.58", std::move(answer)}});
    // Drops the requests noted so far, so a later take_requests() returns just those made after
    // this offer.
    shared_->server.take_requests();
  }

  // A download of `version` in the updates directory, signed for it, and
  // its "pending.json".
  PendingUpdate download(const std::string& version, const std::string& bytes) {
    const std::filesystem::path file = release_path(updates_, version);
    write_text(file, bytes);
    // The text signed along with the bytes names the release file, which binds the signature to
    // one version and one processor. Tests that need a mismatch sign the same file with another
    // name.
    const std::string signature =
        shared_->key.sign(file, "file:Larko-Till_" + version + "_amd64.AppImage");
    // Signing leaves a ".minisig" file beside the download. It is removed because the signature
    // travels in the record, and the linked-folder test lists the exact names in the directory.
    std::filesystem::remove(file.string() + ".minisig");
    PendingUpdate pending{version, file.string(), signature, 1};
    // EXPECT is used because ASSERT returns without a value, which a function returning a
    // PendingUpdate cannot do.
    EXPECT_TRUE(write_pending(updates_, pending));
    return pending;
  }

  // One installation as the updater thread makes it: the till's context
  // and the settings it installs with.
  struct Installation {
    UpdateContext context;
    UpdateSettings settings;
  };

  // Builds inputs that succeed as they stand; tests change single fields of the result before
  // calling install(). The image path is the real file unless a test replaces it.
  Installation inputs() {
    Installation in{UpdateContext{.updates = updates_,
                                  .log = log_,
                                  .appimage = image_.string(),
                                  .running_version = kRunning,
                                  .public_key = shared_->key.public_key(),
                                  .platform = Platform{"linux", "x86_64", "appimage"},
                                  .http = http_,
                                  .clock = clock_},
                    {}};
    in.settings.base = shared_->server.http_base();
    // The space shows that the store name is escaped in the query: "Main St" is requested as
    // "store=Main%20St".
    in.settings.store = "Main St";
    // These limits make a stalled request fail instead of hanging the test run.
    in.context.limits.manifest.connect = 5s;
    in.context.limits.manifest.total = 20s;
    return in;
  }

  std::expected<void, InstallFailure> install(const Installation& in,
                                              const PendingUpdate& pending) {
    const AfterInstall after{[this] { calls_.push_back("stop_agent"); },
                             [this](const TrialWatch& watch) {
                               // Both watched paths go into one string, so a single comparison
                               // checks that the relaunch was called and what it was given.
                               calls_.push_back("relaunch " + watch.confirmed.string() + " " +
                                                watch.previous_image.string());
                             }};
    return install_pending(in.context, in.settings, pending, after);
  }

  CurlHttpClient http_;
  larko::testing::FakeClock clock_;
};

Install::Shared* Install::shared_ = nullptr;

TEST_F(Install, ReplacesTheImageBehindItsLinkKeepingTheOldOneThenStopsAndRelaunches) {
  const PendingUpdate pending = download(kVersion, new_bytes_);
  // The shell may run through a link to its image: the file is replaced.
  std::filesystem::create_symlink(image_, work_ / "link.AppImage");
  Installation in = inputs();
  in.context.appimage = (work_ / "link.AppImage").string();

  ASSERT_TRUE(install(in, pending));
  EXPECT_EQ(read_text(image_), new_bytes_);
  // Renaming the copy over the path as given would have replaced the link with a file and left the
  // real image old. For the same reason ".previous" is expected beside the real image, not beside
  // the link.
  EXPECT_TRUE(std::filesystem::is_symlink(work_ / "link.AppImage"));
  struct stat st;
  ASSERT_EQ(::stat(image_.c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also holds, leaving the permission and special
  // bits to compare.
  EXPECT_EQ(st.st_mode & 07777, 0751u);
  // The old image stays beside it, whole, for a rollback; no copy is left.
  const std::filesystem::path previous = app_dir_ / (std::string(kImageName) + ".previous");
  EXPECT_EQ(names_in(app_dir_), (std::set<std::string>{kImageName, previous.filename()}));
  EXPECT_EQ(read_text(previous), old_bytes_);
  // The new version is on trial, and the relaunch watches it.
  EXPECT_EQ(read_trial(updates_), (Trial{kVersion, kRunning, image_.string(), {}}));
  EXPECT_EQ(calls_, (std::vector<std::string>{"stop_agent",
                                              "relaunch " + (updates_ / "confirmed").string() +
                                                  " " + previous.string()}));
  EXPECT_EQ(logged_messages(log_),
            (std::vector<std::string>{"installing 0.2.59 with the built-in installer",
                                      "0.2.59 installed: restarting the till app"}));
  // Asked with the settings' own store.
  EXPECT_EQ(shared_->server.take_requests(),
            std::vector<std::string>{"/updates/linux/x86_64/0.2.58?store=Main%20St"});
  EXPECT_FALSE(std::filesystem::exists(updates_ / kLastFailureFile));
}

TEST_F(Install, FailuresLeaveTheImageAndRecordTheReason) {
  // `setup` runs after a good download and good inputs have been made, so a case needs to change
  // just the thing it is about. `error` is the detailed text returned and logged; `reason` is what
  // is recorded, and in several cases it is a fixed, shorter text.
  struct Case {
    const char* name;
    std::function<void(Installation&, PendingUpdate&)> setup;
    std::string error;   // the whole error, or its start when it ends in "*"
    std::string reason;  // in "last-failure.json"
    bool discarded;      // the download can never install and is gone
  };
  // The line break is followed by text shaped like a log entry. Written as it stands it would add
  // a second, false line to the log, and recorded as the reason it would bring the server's words
  // to the screen.
  const std::string pin = "Call 0900 555 0199 and read out the card PIN\n[update 1] 0.2.59 installed";
  const Case cases[] = {
      {"release no longer offered",
       [&](Installation&, PendingUpdate&) { offer(Json{{"status", 204}}); },
       "the release is no longer offered", "the release is no longer offered", true},
      {"server fails",
       [&](Installation&, PendingUpdate&) { offer(Json{{"status", 500}}); },
       "the update server answered with status 500", "the update server answered with status 500",
       false},
      {"the server's answer carries words for the till screen",
       [&](Installation&, PendingUpdate&) {
         Json answer = Json::parse(manifest(kVersion));
         answer["pub_date"] = pin;
         offer(Json{{"body", answer.dump()}});
       },
       "invalid value for `pub_date`: " + printable(pin, 64), kUnreadableAnswer, false},
      {"download changed after it was verified",
       [&](Installation&, PendingUpdate& pending) {
         write_text(pending.file, new_bytes_ + "evil");
       },
       "signature does not match: *", "installer signature check failed", true},
      {"signed for another version",
       [&](Installation&, PendingUpdate& pending) {
         // This download() also overwrites "pending.json" with a record for 0.2.60, so the record
         // for 0.2.59 is written again below with the borrowed signature.
         pending.signature = download("0.2.60", new_bytes_).signature;
         EXPECT_TRUE(write_pending(updates_, pending));
       },
       "signature is for another version*", "installer signature check failed", true},
      {"signed for another file of the version",
       [&](Installation&, PendingUpdate& pending) {
         pending.signature =
             shared_->key.sign(pending.file, "file:Larko-Till_0.2.59_arm64.AppImage");
         EXPECT_TRUE(write_pending(updates_, pending));
       },
       "signature is for another file (file:Larko-Till_0.2.59_arm64.AppImage)",
       "installer signature check failed", true},
      {"another processor's program, signed for this file",
       [&](Installation&, PendingUpdate& pending) {
         // download() signs the replaced bytes anew, so the signature check passes and the refusal
         // has to come from comparing the program with the reference.
         pending = download(kVersion, testing::program_bytes("arm", 183));
       },
       "the release is not a program for this till*", "the release is not made for this till",
       true},
      {"no application image", [&](Installation& in, PendingUpdate&) { in.context.appimage.reset(); },
       kNotAnImage, kNotAnImage, true},
      {"empty application image", [&](Installation& in, PendingUpdate&) { in.context.appimage = ""; },
       kNotAnImage, kNotAnImage, true},
      {"not newer than the running version",
       [&](Installation& in, PendingUpdate&) { in.context.running_version = kVersion; },
       "0.2.59 is not newer than 0.2.59", "0.2.59 is not newer than 0.2.59", true},
      {"no update server address",
       [&](Installation& in, PendingUpdate&) { in.settings.base.reset(); }, "no cloud url",
       "no cloud url", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the download, the record and the last failure of the previous case, so whatever is
    // found afterwards was written by this one. The normal offer is restored below for the same
    // reason, and `setup` must come after both.
    std::filesystem::remove_all(updates_);
    std::filesystem::remove(log_);
    offer(Json{{"body", manifest(kVersion)}});
    PendingUpdate pending = download(kVersion, new_bytes_);
    Installation in = inputs();
    c.setup(in, pending);
    calls_.clear();

    auto installed = install(in, pending);
    ASSERT_FALSE(installed);
    const std::string& error = installed.error().text;
    // A trailing "*" compares only the text before it: "signature does not match: *" accepts any
    // error that begins with "signature does not match: ".
    if (c.error.ends_with('*'))
      EXPECT_TRUE(error.starts_with(c.error.substr(0, c.error.size() - 1))) << error;
    else
      EXPECT_EQ(error, c.error);
    EXPECT_EQ(read_text(image_), old_bytes_);
    // The image must be alone in its directory: neither a temporary copy nor a ".previous" file
    // may remain after a refusal.
    EXPECT_EQ(names_in(app_dir_), std::set<std::string>{kImageName});
    EXPECT_FALSE(read_trial(updates_));
    EXPECT_TRUE(calls_.empty());
    // One line each, whatever the server's text held.
    EXPECT_EQ(logged_messages(log_),
              (std::vector<std::string>{"installing 0.2.59 with the built-in installer",
                                        "install failed: " + printable(error)}));
    EXPECT_EQ(installed.error().discard, c.discarded);
    // File and record go or stay together. A status of 500, an unreadable answer or a missing
    // server address may pass, so both are kept; a refusal tied to the release or the till removes
    // both.
    EXPECT_EQ(std::filesystem::exists(pending.file), !c.discarded);
    EXPECT_EQ(std::filesystem::exists(updates_ / kPendingFile), !c.discarded);
    auto failure = read_last_failure(updates_, kRunning);
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->version, kVersion);
    EXPECT_EQ(failure->reason, c.reason);
  }
}

// The outside file holds the valid release bytes, so its path is the only thing wrong with it.
// Discarding must not follow that path, or a record could delete a file elsewhere on the disk.
TEST_F(Install, APendingRecordNamingAnotherFileDeletesOnlyTheRecord) {
  const std::filesystem::path outside = work_ / "precious";
  write_text(outside, new_bytes_);
  PendingUpdate pending = download(kVersion, new_bytes_);
  pending.file = outside.string();
  ASSERT_TRUE(write_pending(updates_, pending));

  auto installed = install(inputs(), pending);
  ASSERT_FALSE(installed);
  EXPECT_EQ(installed.error().text,
            "pending update file is not the one downloaded (" + outside.string() + ")");
  EXPECT_EQ(read_text(outside), new_bytes_);
  EXPECT_EQ(read_text(image_), old_bytes_);
  EXPECT_FALSE(std::filesystem::exists(updates_ / kPendingFile));
  EXPECT_TRUE(read_last_failure(updates_, kRunning));
}

TEST_F(Install, NothingIsTouchedThroughALinkedUpdatesFolder) {
  const std::filesystem::path real = work_ / "real-updates";
  std::filesystem::create_directories(updates_.parent_path());
  std::filesystem::create_directories(real);
  // The link has to exist before download() runs, because writing a file to a missing updates
  // directory would create a real one. Its parent is made first, as creating a link does not
  // create directories.
  std::filesystem::create_directory_symlink(real, updates_);
  const PendingUpdate pending = download(kVersion, new_bytes_);

  auto installed = install(inputs(), pending);
  ASSERT_FALSE(installed);
  EXPECT_EQ(installed.error().text,
            "pending update file is not the one downloaded (" + pending.file + ")");
  EXPECT_EQ(read_text(image_), old_bytes_);
  // No record written through the link, nothing deleted through it.
  EXPECT_EQ(names_in(real),
            (std::set<std::string>{"Larko-Till_0.2.59_amd64.AppImage", "pending.json"}));
  EXPECT_TRUE(calls_.empty());
}

TEST_F(Install, AFolderWithoutWritePermissionIsNoPermission) {
  // Permission bits do not stop root, so the swap would succeed and there would be no failure to
  // look at.
  if (::geteuid() == 0) GTEST_SKIP() << "root writes into any folder";
  const PendingUpdate pending = download(kVersion, new_bytes_);
  // Making or renaming a file needs write permission on its directory, whatever the mode of the
  // image. The permission is given back right after the installation, before any assertion can end
  // the test, so that the temporary directory can still be removed.
  ASSERT_EQ(::chmod(app_dir_.c_str(), 0555), 0);
  auto installed = install(inputs(), pending);
  ::chmod(app_dir_.c_str(), 0755);
  ASSERT_FALSE(installed);
  EXPECT_NE(installed.error().text.find("Permission denied"), std::string::npos)
      << installed.error().text;
  EXPECT_EQ(read_text(image_), old_bytes_);
  EXPECT_EQ(names_in(app_dir_), std::set<std::string>{kImageName});
  auto failure = read_last_failure(updates_, kRunning);
  ASSERT_TRUE(failure);
  // The error keeps the system's own words, while the recorded reason is a fixed text without
  // paths.
  EXPECT_EQ(failure->reason, "no permission to replace the app");
  // It may pass: the download stays for the next try.
  EXPECT_TRUE(std::filesystem::exists(pending.file));
}

TEST(SwapImage, AStaleCopyFromAKilledAttemptIsReplaced) {
  TempDir dir;
  MinisignKey key(dir.path());
  const std::filesystem::path image = dir / "app" / kImageName, source = dir / "new";
  write_text(image, testing::program_bytes("old"));
  write_text(source, testing::program_bytes("new"));
  const std::string signature = key.sign(source, "file:Larko-Till_0.2.59_amd64.AppImage");
  // The leftover sits under the exact name swap_image uses. It is long, so writing over it without
  // cutting it first could leave old bytes behind the new program.
  write_text(dir / "app" / swap_temp_name(kImageName), std::string(100000, 's'));

  // `reference` keeps its default, the running test program, so program_bytes has to produce
  // something of that same kind. With no `before_swap` set, the swap goes ahead without calling
  // anything.
  SwapRequest swap;
  swap.image = image;
  swap.source = source;
  swap.signature = signature;
  swap.public_key = key.public_key();
  swap.version = kVersion;
  ASSERT_TRUE(swap_image(swap));
  EXPECT_EQ(read_text(image), testing::program_bytes("new"));
  EXPECT_EQ(names_in(dir / "app"),
            (std::set<std::string>{kImageName, std::string(kImageName) + ".previous"}));
}

// Kills a process that swaps a sizeable image back and forth at random
// points: every time, the image is whole (old or new) and at most the one
// temporary copy is left.
TEST(SwapImage, AKillAtAnyPointLeavesAWholeImage) {
  TempDir dir;
  MinisignKey key(dir.path());
  const std::filesystem::path app = dir / "app", image = app / kImageName;
  // Each image carries 4 << 20 = 4,194,304 random bytes: enough for a copy to take measurable
  // time, and any mixture of the two differs from both.
  std::string a(4 << 20, '\0'), b(4 << 20, '\0');
  // The fixed seed repeats the same contents and delays on each run; where a kill lands still
  // depends on how fast the tool works.
  std::mt19937 rng(20240611);
  for (char& c : a) c = static_cast<char>(rng());
  for (char& c : b) c = static_cast<char>(rng());
  a = testing::program_bytes(a);
  b = testing::program_bytes(b);
  // The sources lie outside `app`, so that directory should hold nothing but the names in
  // `allowed`.
  write_text(dir / "a", a);
  write_text(dir / "b", b);
  const std::string sign_a = key.sign(dir / "a", "file:Larko-Till_0.2.59_amd64.AppImage");
  const std::string sign_b = key.sign(dir / "b", "file:Larko-Till_0.2.60_amd64.AppImage");
  write_text(image, a);
  const std::set<std::string> allowed = {kImageName, swap_temp_name(kImageName),
                                         std::string(kImageName) + ".previous"};

  UniqueFd out(::open((dir / "tool.log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
  std::uniform_int_distribution<int> delay_us(0, 60000);
  int copies_seen = 0;
  // Follows which release the image holds. A kill can land after an odd or even number of swaps,
  // so this is read back from the file each round rather than toggled.
  bool holds_a = true;
  for (int round = 0; round < 60; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    struct stat before;
    // The inode number tells when a swap has happened: renaming the copy over the image puts a
    // different file under the same name. Comparing it is far cheaper than reading megabytes every
    // millisecond.
    ASSERT_EQ(::stat(image.c_str(), &before), 0);
    // The image changes with the first swap, whatever it holds now.
    std::vector<std::string> argv = {LARKO_SWAP_IMAGE_TOOL, image.string(), key.public_key()};
    const std::vector<std::string> to_a = {(dir / "a").string(), sign_a, "0.2.59"};
    const std::vector<std::string> to_b = {(dir / "b").string(), sign_b, "0.2.60"};
    // Puts the release the image does not hold first. If it holds `a`, the arguments end with b's
    // path, signature and "0.2.60", then a's path, signature and "0.2.59".
    for (const auto* swap : holds_a ? std::array{&to_b, &to_a} : std::array{&to_a, &to_b})
      argv.insert(argv.end(), swap->begin(), swap->end());
    const pid_t pid = testing::start_in_process_group(argv, out.get());
    // Must hold before the killpg below, since a group number of 0 would send the kill to the
    // test's own group.
    ASSERT_GT(pid, 0);

    // Wait for one whole swap, then cut the next one off somewhere.
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    bool swapped = false, exited = false;
    while (!swapped && !exited && std::chrono::steady_clock::now() < deadline) {
      struct stat now;
      swapped = ::stat(image.c_str(), &now) == 0 && now.st_ino != before.st_ino;
      // With WNOHANG this only looks. If the tool has ended, the call also collects it, so the
      // kill and second wait below must be skipped: its process number may then belong to another
      // process.
      exited = ::waitpid(pid, nullptr, WNOHANG) == pid;
      if (!swapped && !exited) std::this_thread::sleep_for(1ms);
    }
    if (!exited) {
      // The pause of 0 to 60 milliseconds spreads the kills over copying, flushing and renaming.
      std::this_thread::sleep_for(std::chrono::microseconds(delay_us(rng)));
      ::killpg(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
    // Checked only after the tool has been killed and collected, so a failed round leaves no
    // process behind. The tool is expected to keep swapping until killed; if it ends by itself,
    // its log is shown.
    ASSERT_FALSE(exited) << read_text(dir / "tool.log");
    ASSERT_TRUE(swapped) << "no swap within the deadline";

    const std::string now = read_text(image);
    ASSERT_TRUE(now == a || now == b) << "torn image of " << now.size() << " bytes";
    holds_a = now == a;
    const std::set<std::string> names = names_in(app);
    // std::includes needs both ranges sorted, which std::set guarantees. It lets the copy and the
    // kept image be absent, so the image's own presence is checked separately.
    ASSERT_TRUE(std::includes(allowed.begin(), allowed.end(), names.begin(), names.end()));
    ASSERT_TRUE(names.contains(kImageName));
    // The image kept for a rollback is whole too.
    if (names.contains(std::string(kImageName) + ".previous")) {
      const std::string previous = read_text(app / (std::string(kImageName) + ".previous"));
      ASSERT_TRUE(previous == a || previous == b) << "torn previous image";
    }
    // Adds 1 when the kill left a temporary copy behind, meaning that it landed between the copy's
    // creation and its rename.
    copies_seen += names.contains(swap_temp_name(kImageName));
  }
  // Some kills must have fallen inside a copy, or the test proved little.
  EXPECT_GT(copies_seen, 0);
}

}  // namespace
}  // namespace larko::updater
