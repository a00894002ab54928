/*
 * Exercises the trial functions on real files in a temporary directory, with fixed times passed in
 * as now, so ten minutes pass without waiting. The fixture lays out the state just after a swap:
 * new image in place, old one beside it, download and pending record present, trial open. The
 * fixture's tests then mostly call start() with a version and a time and look at the result and
 * the files left behind. The last test needs no images and feeds read_trial and settle_trial
 * unusable records.
 */
#include "updater/trial.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>

#include "core/unique_fd.h"
#include "testing/temp_dir.h"
#include "updater/failure.h"
#include "updater/records.h"
#include "updater/testing/tools.h"

namespace larko::updater {
namespace {

using larko::testing::read_text;
using larko::testing::TempDir;
using larko::testing::write_text;
using testing::logged_messages;
using testing::names_in;

// Also spelled out in the message in expect_rolled_back, so the two change together.
constexpr char kOld[] = "0.2.58";
constexpr char kNew[] = "0.2.59";
constexpr std::uint64_t kNow = 1'800'000'000;

// An image swapped for a new version on trial, the old one beside it, and
// the download and record of the new one.
class TrialStartTest : public ::testing::Test {
 protected:
  // The download and the pending record carry the trial version, because roll_back drops them only
  // when the versions match.
  void SetUp() override {
    std::filesystem::create_directories(updates_);
    std::filesystem::create_directories(app_);
    write_text(image_, "new image");
    write_text(previous_image(image_), "old image");
    write_text(release_path(updates_, kNew), "new image");
    ASSERT_TRUE(write_pending(updates_, {kNew, release_path(updates_, kNew).string(), "s", 1}));
    ASSERT_TRUE(begin_trial(updates_, Trial{kNew, kOld, image_.string(), {}}));
  }

  // The lock lives in the returned value: a test that drops the result plays a shell that has
  // ended, and one that keeps it plays a shell still running.
  TrialStart start(std::string_view running, std::uint64_t now = kNow) {
    return settle_trial(updates_, running, now, log_);
  }

  void expect_rolled_back(const TrialStart& start, bool restart) {
    EXPECT_EQ(start.kind, TrialStart::Kind::kRolledBack);
    EXPECT_EQ(start.restart, restart);
    EXPECT_EQ(start.image, image_.string());
    const std::string message = "the new version did not start: rolled back to 0.2.58";
    EXPECT_EQ(start.message, message);
    EXPECT_EQ(read_text(image_), "old image");
    // The rename moves the old image instead of copying it, so the name beside it is gone
    // afterwards.
    EXPECT_FALSE(std::filesystem::exists(previous_image(image_)));
    // Comparing the whole list also shows that the rollback was logged once and nothing else was.
    EXPECT_EQ(logged_messages(log_), std::vector<std::string>{message});
    auto failure = read_last_failure(updates_, kOld);
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->version, kNew);
    EXPECT_EQ(failure->reason, message);
    // Not installed again until a newer release is offered.
    EXPECT_EQ(rolled_back_version(updates_), kNew);
    EXPECT_FALSE(read_pending(updates_));
    EXPECT_FALSE(std::filesystem::exists(release_path(updates_, kNew)));
    EXPECT_FALSE(read_trial(updates_));
  }

  // Declared first, since the paths below are built from it and members are initialized in
  // declaration order.
  TempDir dir_;
  std::filesystem::path updates_ = dir_ / "updates";
  std::filesystem::path app_ = dir_ / "app";
  std::filesystem::path image_ = app_ / "Larko-Till.AppImage";
  std::filesystem::path log_ = dir_ / "update.log";
};

TEST_F(TrialStartTest, TheNewVersionsFirstStartsAreOnTrial) {
  TrialStart first = start(kNew);
  EXPECT_EQ(first.kind, TrialStart::Kind::kOnTrial);
  EXPECT_TRUE(first.lock);
  // flock conflicts between two separate opens even within one process, so without this the second
  // start would find the trial held and return kNone.
  first.lock.reset();  // that shell ended
  TrialStart second = start(kNew, kNow + 60);
  EXPECT_EQ(second.kind, TrialStart::Kind::kOnTrial);
  EXPECT_EQ(read_trial(updates_)->starts, (std::vector<std::uint64_t>{kNow, kNow + 60}));
  EXPECT_EQ(read_text(image_), "new image");
}

TEST_F(TrialStartTest, AThirdStartWithinTenMinutesRollsBackAndRestarts) {
  start(kNew, kNow);
  start(kNew, kNow + 300);
  // The first start is 599 s old, one second inside the window, so it still counts and this start
  // is the third.
  expect_rolled_back(start(kNew, kNow + 599), true);
}

TEST_F(TrialStartTest, StartsOlderThanTenMinutesAreForgotten) {
  start(kNew, kNow);
  start(kNew, kNow + 300);
  // The first start is now exactly 600 s old and drops out, which leaves two starts, one below the
  // limit.
  EXPECT_EQ(start(kNew, kNow + 600).kind, TrialStart::Kind::kOnTrial);
  EXPECT_EQ(read_trial(updates_)->starts, (std::vector<std::uint64_t>{kNow + 300, kNow + 600}));
}

// No restart is asked for, because the process already runs the old version that the image holds
// again.
TEST_F(TrialStartTest, ThePreviousVersionStartingMeansTheTrialEnded) {
  // The relaunch started the previous image after the new one ended.
  expect_rolled_back(start(kOld), false);
}

TEST_F(TrialStartTest, AShellOnTrialThatStillRunsMakesTheStartCountForNothing) {
  TrialStart running = start(kNew);
  ASSERT_EQ(running.kind, TrialStart::Kind::kOnTrial);
  // Both outcomes are at stake: without the held lock, kNew would be counted as a second start and
  // kOld would roll back.
  for (std::string_view version : {kNew, kOld}) {
    EXPECT_EQ(start(version, kNow + 1).kind, TrialStart::Kind::kNone);
    EXPECT_EQ(read_trial(updates_)->starts, std::vector<std::uint64_t>{kNow});
    EXPECT_EQ(read_text(image_), "new image");
  }
}

TEST_F(TrialStartTest, AConfirmedTrialIsOver) {
  confirm_trial(updates_, kOld);  // not the version on trial: nothing
  EXPECT_FALSE(std::filesystem::exists(updates_ / kConfirmedFile));
  confirm_trial(updates_, kNew);
  EXPECT_EQ(read_text(updates_ / kConfirmedFile), kNew);
  // The first pass closes the trial and deletes both marks; the second finds no trial at all, so
  // the old version starting rolls nothing back.
  for (std::string_view version : {kNew, kOld}) {
    EXPECT_EQ(start(version).kind, TrialStart::Kind::kNone);
    EXPECT_EQ(read_text(image_), "new image");
  }
  EXPECT_FALSE(read_trial(updates_));
  EXPECT_FALSE(std::filesystem::exists(updates_ / kConfirmedFile));
  // The old image stays for support; nothing was rolled back.
  EXPECT_TRUE(std::filesystem::exists(previous_image(image_)));
  EXPECT_FALSE(rolled_back_version(updates_));
}

TEST_F(TrialStartTest, ANewTrialForgetsAnEarlierConfirmation) {
  confirm_trial(updates_, kNew);
  // The confirmation on disk names 0.2.59, which this new trial lists as the previous version.
  ASSERT_TRUE(begin_trial(updates_, Trial{"0.2.60", kNew, image_.string(), {}}));
  EXPECT_FALSE(std::filesystem::exists(updates_ / kConfirmedFile));
}

TEST_F(TrialStartTest, WithoutThePreviousImageNothingIsPutBack) {
  std::filesystem::remove(previous_image(image_));
  TrialStart started = start(kOld);
  EXPECT_EQ(started.kind, TrialStart::Kind::kRolledBack);
  EXPECT_FALSE(started.restart);
  // Just the beginning is compared, since the rest holds a temporary path and the system's error
  // text.
  EXPECT_TRUE(started.message.starts_with(
      "the new version did not start, and the previous one cannot be put back"))
      << started.message;
  EXPECT_EQ(read_text(image_), "new image");
  EXPECT_FALSE(read_trial(updates_));  // not counted again
}

// The records are, in order: empty text, no members, an empty image, a version that is a number,
// and broken JSON.
TEST(TrialRecord, AnUnusableRecordIsNoTrial) {
  TempDir dir;
  for (const char* text : {"", "{}", R"({"version":"1","previous":"0","image":""})",
                           R"({"version":1,"previous":"0","image":"/x"})", "[[[["}) {
    write_text(dir / kTrialFile, text);
    EXPECT_FALSE(read_trial(dir.path())) << text;
    // The running version equals the one in the third record, so there it is the empty image alone
    // that rules out a trial.
    EXPECT_EQ(settle_trial(dir.path(), "1", kNow, dir / "log").kind, TrialStart::Kind::kNone);
  }
}

}  // namespace
}  // namespace larko::updater
