/*
 * Checks the failure reasons and the life of the failure record on a real temporary directory. The
 * reason table runs without files; the record tests share a fixture that names the updates
 * directory and the record in it, but creates neither. Tables that touch the disk clear it before
 * each case, because one case's files would change the outcome of the next.
 */
#include "updater/failure.h"

#include <gtest/gtest.h>

#include <functional>

#include "core/json.h"
#include "testing/temp_dir.h"
#include "updater/records.h"

namespace larko::updater {
namespace {

using larko::testing::read_text;
using larko::testing::TempDir;
using larko::testing::write_text;

TEST(ClassifyFailure, ReasonTable) {
  // Well over the limit of 120, so it must be cut and given an ellipsis; the row of exactly 120
  // "y" must come back unchanged.
  const std::string two_hundred(200, 'x');
  // 130 three-byte characters: the cut must fall between characters.
  std::string euros;
  // This makes 390 bytes. A cut at 120 bytes would leave only 40 euro signs, so the expected 120
  // tell a count of characters from a count of bytes.
  for (int i = 0; i < 130; ++i) euros += "€";
  std::string first_120_euros;
  for (int i = 0; i < 120; ++i) first_120_euros += "€";

  struct Case {
    std::string error, reason;
  };
  const Case cases[] = {
      {"No space left on device (os error 28)", "disk full"},
      {"There is not enough space on the disk. (os error 112)", "disk full"},
      {"cannot write /opt/till.AppImage: Read-only file system", "the app's disk is read-only"},
      {"rename failed (os error 30)", "the app's disk is read-only"},
      {"Permission denied (os error 13)", "no permission to replace the app"},
      {"Access is denied. (os error 5)", "no permission to replace the app"},
      {"replace failed (os error 5)", "no permission to replace the app"},
      // The first row wins: a full disk reported with a permission word.
      {"permission denied: disk full", "disk full"},
      // os error 5 only with its parenthesis, so os error 50 is not it.
      {"os error 50", "os error 50"},
      {"signature does not match: bad", "installer signature check failed"},
      {"public key: wrong size", "installer signature check failed"},
      {"installer exited with code 3", "the installer exited with code 3"},
      {"process ended, exit status: -1", "the installer exited with code -1"},
      {"Exit Code:: 42 and more", "the installer exited with code 42"},
      // A marker with no code after it passes on to the next marker.
      {"exit code unknown; with code 7", "the installer exited with code 7"},
      {"exit code none", "exit code none"},
      {"the release is no longer offered", "the release is no longer offered"},
      {"  \t connection refused \n", "connection refused"},
      {two_hundred, std::string(120, 'x') + "…"},
      {std::string(120, 'y'), std::string(120, 'y')},
      {euros, first_120_euros + "…"},
  };
  // The input is printed on failure, as the rows have no names.
  for (const Case& c : cases) EXPECT_EQ(classify_failure(c.error), c.reason) << c.error;
}

// The members are built in the order they are declared, each path from the one before, so dir_ has
// to stay first.
class FailureRecord : public ::testing::Test {
 protected:
  TempDir dir_;
  std::filesystem::path updates_ = dir_ / "updates";
  std::filesystem::path file_ = updates_ / kLastFailureFile;

  // ASSERT_TRUE returns from the function it stands in, so this helper must return void, and a
  // failure here does not end the calling test by itself.
  void pend(const std::string& version) {
    ASSERT_TRUE(write_pending(updates_, PendingUpdate{version, "/x", "sig", 1}));
  }
};

TEST_F(FailureRecord, WrittenWithClassifiedReasonAndReadBack) {
  write_last_failure(updates_, "0.2.59", "No space left on device (os error 28)");
  auto json = parse_json(read_text(file_));
  // Stops the test here if the record is not JSON, since the lines below dereference the result.
  ASSERT_TRUE(json);
  EXPECT_EQ((*json)["version"], "0.2.59");
  EXPECT_EQ((*json)["reason"], "disk full");
  // The time comes from the clock, so the test asks only that it was set.
  EXPECT_GT((*json)["at"].get<std::uint64_t>(), 0u);
  EXPECT_NE(read_text(file_).find("\n  \"reason\""), std::string::npos);  // two-space indent

  // The running version is older than the failed one and nothing is pending, so the record still
  // matters.
  auto failure = read_last_failure(updates_, "0.2.58");
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->version, "0.2.59");
  EXPECT_EQ(failure->reason, "disk full");
  // Goes full circle: the record read back must give the same JSON as the file, with the time
  // included.
  EXPECT_EQ(last_failure_json(*failure), *json);
}

TEST_F(FailureRecord, ReadKeepsOnlyWhatStillMatters) {
  // Failed version 0.2.59 is newer than 0.2.58 but not than itself, which is what the running
  // versions in the table play on.
  const std::string kRecord = R"({"at": 17, "reason": "disk full", "version": "0.2.59"})";
  struct Case {
    const char* name;
    std::string record;
    std::string running;
    std::string pending;  // empty: none
    std::optional<LastFailure> expected;
    bool file_kept;
  };
  // The rows with a wrong type show two outcomes: a bad `version` gives nothing but keeps the
  // file, while a bad `reason` or `at` only falls back to its default.
  const Case cases[] = {
      {"that version runs now", kRecord, "0.2.59", "", std::nullopt, false},
      {"the same version still pending", kRecord, "0.2.58", "0.2.59",
       LastFailure{"0.2.59", 17, "disk full"}, true},
      {"another release pending", kRecord, "0.2.58", "0.2.60", std::nullopt, false},
      {"nothing pending", kRecord, "0.2.58", "", LastFailure{"0.2.59", 17, "disk full"}, true},
      {"not JSON", "{oops", "0.2.58", "", std::nullopt, true},
      {"version not a string", R"({"version": 59})", "0.2.58", "", std::nullopt, true},
      {"reason not a string, at not an integer", R"({"at": 1.5, "reason": 3, "version": "0.2.59"})",
       "0.2.58", "", LastFailure{"0.2.59", 0, "unknown"}, true},
      {"at negative", R"({"at": -4, "reason": "r", "version": "0.2.59"})", "0.2.58", "",
       LastFailure{"0.2.59", 0, "r"}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the pending record too. Left over from the row with 0.2.60 pending, it would make the
    // "nothing pending" row delete its file.
    std::filesystem::remove_all(updates_);
    write_text(file_, c.record);
    if (!c.pending.empty()) pend(c.pending);
    EXPECT_EQ(read_last_failure(updates_, c.running), c.expected);
    // Checked apart from the result, because nothing is returned both for a deleted record and for
    // an unreadable one that stays.
    EXPECT_EQ(std::filesystem::exists(file_), c.file_kept);
  }
}

// Each case plants a link at one of the three levels record_failure checks: the file, its
// directory and the directory above.
TEST_F(FailureRecord, NeverWrittenThroughASymbolicLink) {
  const std::filesystem::path target = dir_ / "elsewhere.json";
  const std::filesystem::path other_dir = dir_ / "other";
  const std::filesystem::path parent_link = dir_ / "parent";
  struct Case {
    const char* name;
    std::filesystem::path updates;  // where the record is written
    std::filesystem::path link;     // the link planted on the way
    // The functions capture local paths by reference, which holds because they run in the loop
    // below, within the same scope.
    std::function<void()> plant;
  };
  const Case cases[] = {
      {"the file is a link", updates_, file_,
       [&] {
         std::filesystem::create_directories(updates_);
         std::filesystem::create_symlink(target, file_);
       }},
      {"the updates directory is a link", updates_, updates_,
       [&] { std::filesystem::create_directory_symlink(other_dir, updates_); }},
      {"its parent is a link", parent_link / "updates", parent_link,
       [&] { std::filesystem::create_directory_symlink(other_dir, parent_link); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // remove_all takes away a link itself and not what it points to, so this also clears the
    // directory link of the case before.
    std::filesystem::remove_all(updates_);
    std::filesystem::remove(parent_link);
    std::filesystem::remove_all(other_dir);
    std::filesystem::create_directories(other_dir);
    // Fresh content for each case; a write that followed the file link would replace it.
    write_text(target, "original");
    c.plant();
    write_last_failure(c.updates, "0.2.59", "disk full");
    EXPECT_EQ(read_text(target), "original");
    // Covers the two directory links: a record, or even a new "updates" directory made through
    // them, would show up here.
    EXPECT_TRUE(std::filesystem::is_empty(other_dir));
    EXPECT_TRUE(std::filesystem::is_symlink(c.link));  // left as it was
  }
}

// The last check asks for something below a regular file. lstat then fails with ENOTDIR rather
// than ENOENT, so the path is not taken for a missing one.
TEST(NotSymlink, MissingIsNoLinkAndAnUnreadablePathCountsAsOne) {
  TempDir dir;
  write_text(dir / "file", "x");
  std::filesystem::create_symlink(dir / "file", dir / "link");
  EXPECT_TRUE(not_symlink(dir / "file"));
  EXPECT_TRUE(not_symlink(dir / "missing"));
  EXPECT_FALSE(not_symlink(dir / "link"));
  // A path through a regular file cannot be looked at.
  EXPECT_FALSE(not_symlink(dir / "file" / "below"));
}

}  // namespace
}  // namespace larko::updater
