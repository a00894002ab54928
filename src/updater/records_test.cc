/*
 * Checks how a downloaded update is remembered on disk: the pending record is written, read back
 * and judged ready, release file names are built and taken apart again, and the updates folder is
 * made. The tests that touch the disk work in a TempDir of their own, so nothing passes from one
 * to the next. A symbolic link is refused in place of the record or the updates folder, while the
 * image that a record names may be one.
 */
#include "updater/records.h"

#include <gtest/gtest.h>

#include "core/json.h"
#include "testing/temp_dir.h"

namespace larko::updater {
namespace {

using larko::testing::read_text;
using larko::testing::TempDir;
using larko::testing::write_text;

// An `at` that is missing, negative or fractional is read as 0 and the record still counts. A
// missing signature or a version of the wrong type voids the whole record instead.
TEST(PendingRecord, ReadingTable) {
  TempDir dir;
  struct Case {
    const char* name;
    std::optional<std::string> text;  // nothing: no file
    std::optional<PendingUpdate> expected;
  };
  const Case cases[] = {
      {"complete", R"({"version":"0.2.59","file":"/u/f","signature":"c2ln","at":17})",
       PendingUpdate{"0.2.59", "/u/f", "c2ln", 17}},
      {"members in any order, at missing", R"({"signature":"s","file":"f","version":"v"})",
       PendingUpdate{"v", "f", "s", 0}},
      {"negative at", R"({"version":"v","file":"f","signature":"s","at":-4})",
       PendingUpdate{"v", "f", "s", 0}},
      {"fractional at", R"({"version":"v","file":"f","signature":"s","at":1.5})",
       PendingUpdate{"v", "f", "s", 0}},
      {"without signature", R"({"version":"v","file":"f","at":1})", std::nullopt},
      {"version not a string", R"({"version":1,"file":"f","signature":"s"})", std::nullopt},
      {"not JSON", "{version", std::nullopt},
      {"not an object", "[]", std::nullopt},
      {"no file", std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one folder. Without this the "no file" case would find the "[]" of the case
    // before it and pass without testing a missing file.
    std::filesystem::remove(dir / kPendingFile);
    if (c.text) write_text(dir / kPendingFile, *c.text);
    EXPECT_EQ(read_pending(dir.path()), c.expected);
  }
}

TEST(PendingRecord, WrittenSortedWithTwoSpacesAndReadBack) {
  TempDir dir;
  PendingUpdate pending{"0.2.59", (dir / "Larko-Till_0.2.59_amd64.AppImage").string(), "c2ln",
                        1700000000};
  ASSERT_TRUE(write_pending(dir.path(), pending));
  // Compares the exact text: sorted keys, an indent of two spaces and no newline after the closing
  // brace.
  EXPECT_EQ(read_text(dir / kPendingFile),
            "{\n  \"at\": 1700000000,\n  \"file\": \"" + pending.file +
                "\",\n  \"signature\": \"c2ln\",\n  \"version\": \"0.2.59\"\n}");
  EXPECT_EQ(read_pending(dir.path()), pending);
}

TEST(PendingRecord, ALinkInPlaceOfTheRecordIsReplacedNotFollowed) {
  TempDir dir;
  write_text(dir / "victim", "keep");
  std::filesystem::create_symlink(dir / "victim", dir / kPendingFile);
  EXPECT_EQ(read_pending(dir.path()), std::nullopt);  // a link is not read either
  // Writing through the link would put the record into "victim". The two checks below show that
  // the target kept its text and that the link itself gave way to a plain file.
  ASSERT_TRUE(write_pending(dir.path(), PendingUpdate{"1", "f", "s", 0}));
  EXPECT_EQ(read_text(dir / "victim"), "keep");
  EXPECT_FALSE(std::filesystem::is_symlink(dir / kPendingFile));
}

TEST(PendingReady, NeedsANewerVersionAndItsFile) {
  TempDir dir;
  const auto file = release_path(dir.path(), "0.2.59");
  // A failed ASSERT in a lambda leaves just the lambda, so the test itself would go on to the next
  // line.
  auto record = [&](std::string version, std::string path) {
    ASSERT_TRUE(write_pending(dir.path(), PendingUpdate{version, path, "s", 0}));
  };
  record("0.2.59", file.string());
  EXPECT_EQ(pending_ready(dir.path(), "0.2.58"), std::nullopt) << "file missing";
  write_text(file, "image");
  EXPECT_TRUE(pending_ready(dir.path(), "0.2.58"));
  EXPECT_EQ(pending_ready(dir.path(), "0.2.59"), std::nullopt) << "same version";
  // A link to the file counts (links are followed), and nothing is deleted.
  std::filesystem::create_symlink(file, dir / "link");
  // The image name still carries 0.2.59, yet the update counts as 0.3.0: the version compared is
  // the one in the record, not the one in the file name.
  record("0.3.0", (dir / "link").string());
  EXPECT_TRUE(pending_ready(dir.path(), "0.2.59"));
  EXPECT_EQ(pending_ready(dir.path(), "0.3.0"), std::nullopt);
  EXPECT_TRUE(std::filesystem::exists(dir / kPendingFile));
}

TEST(ReleaseFiles, NameCarriesTheVersion) {
  EXPECT_EQ(release_path("/u", "0.2.59"), "/u/Larko-Till_0.2.59_amd64.AppImage");
  EXPECT_EQ(release_version_of("Larko-Till_0.2.59_amd64.AppImage"), "0.2.59");
  // The fixed parts of the name match here, but the version between them is empty, which counts as
  // no version.
  EXPECT_EQ(release_version_of("Larko-Till__amd64.AppImage"), std::nullopt);
  EXPECT_EQ(release_version_of("pending.json"), std::nullopt);
}

TEST(UpdatesDirectory, MadeWithParentsButNeverThroughALink) {
  TempDir dir;
  EXPECT_TRUE(prepare_updates_dir(dir / "a" / "b" / "updates"));
  EXPECT_TRUE(std::filesystem::is_directory(dir / "a" / "b" / "updates"));
  std::filesystem::create_directory(dir / "real");
  // The link leads to a directory that exists, so the failure below can come just from the link
  // and not from a missing target.
  std::filesystem::create_directory_symlink(dir / "real", dir / "linked");
  auto made = prepare_updates_dir(dir / "linked");
  // The next line reads the error, which is there only when the call failed, so the test has to
  // stop here otherwise.
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error().code, ELOOP);
}

}  // namespace
}  // namespace larko::updater
