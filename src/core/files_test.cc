/*
 * Runs the file helpers on real files inside a temporary directory and checks both the result and
 * what is left on disk. Many tests count directory entries, which exposes a leftover temporary
 * file or claim. Links are planted beside files with known content, and that content is read back
 * to show that the link was not followed. The no-replace move takes its rename function as an
 * argument, so the fallback runs even where the kernel supports the operation.
 */
#include "core/files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <vector>

#include "core/log_line.h"
#include "testing/temp_dir.h"

namespace larko {
namespace {

using testing::read_text;
using testing::write_text;

// lstat reports the entry itself, so a link that was not replaced cannot pass with its target's
// mode. The mask 07777 drops the file type bits.
mode_t mode_of(const std::filesystem::path& path) {
  struct stat st;
  EXPECT_EQ(::lstat(path.c_str(), &st), 0);
  return st.st_mode & 07777;
}

// The iterator lists dot files too, so a leftover ".c.json.tmp-..." is counted.
int entries_in(const std::filesystem::path& dir) {
  int n = 0;
  for ([[maybe_unused]] auto& entry : std::filesystem::directory_iterator(dir)) ++n;
  return n;
}

// The creation mask belongs to the whole process, so it is fixed for each test and put back
// afterwards. With 022, directories asked for as 0777 come out as 0755 and files asked for as 0666
// as 0644.
class FilesTest : public ::testing::Test {
 protected:
  void SetUp() override { old_mask_ = ::umask(022); }
  void TearDown() override { ::umask(old_mask_); }
  testing::TempDir dir;
  mode_t old_mask_;
};

TEST_F(FilesTest, CreatesDirectoriesAndFilesWithDefaultModesUnderTheMask) {
  ASSERT_TRUE(create_dir_all(dir / "a/b/c"));
  EXPECT_EQ(mode_of(dir / "a"), 0755u);
  EXPECT_EQ(mode_of(dir / "a/b/c"), 0755u);
  EXPECT_TRUE(create_dir_all(dir / "a/b/c"));  // existing is fine
  ASSERT_TRUE(write_file_atomic(dir / "a/f.json", "{}"));
  EXPECT_EQ(mode_of(dir / "a/f.json"), 0644u);
  ASSERT_TRUE(open_append(dir / "a/log"));
  EXPECT_EQ(mode_of(dir / "a/log"), 0644u);
}

TEST_F(FilesTest, AppendRefusesASymlink) {
  write_text(dir / "elsewhere", "kept\n");
  std::filesystem::create_symlink(dir / "elsewhere", dir / "agent.log");
  auto opened = open_append(dir / "agent.log");
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().code, ELOOP);
  EXPECT_EQ(read_text(dir / "elsewhere"), "kept\n");
}

TEST_F(FilesTest, CreateDirFailsOverAFile) {
  write_text(dir / "file", "x");
  // mkdir reports ENOTDIR here, not ENOENT, so create_dir_all does not climb to the parent and
  // passes the error on.
  auto made = create_dir_all(dir / "file/sub");
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error().text, "Not a directory");
}

TEST_F(FilesTest, AtomicWriteReplacesAndLeavesNoTemporary) {
  write_text(dir / "c.json", "old");
  ASSERT_TRUE(write_file_atomic(dir / "c.json", "new"));
  EXPECT_EQ(read_text(dir / "c.json"), "new");
  EXPECT_EQ(entries_in(dir.path()), 1);
}

TEST_F(FilesTest, AtomicWriteReplacesASymlinkInsteadOfFollowingIt) {
  write_text(dir / "target", "keep");
  std::filesystem::create_symlink(dir / "target", dir / "record.json");
  ASSERT_TRUE(write_file_atomic(dir / "record.json", "new"));
  EXPECT_EQ(read_text(dir / "target"), "keep");
  EXPECT_FALSE(std::filesystem::is_symlink(dir / "record.json"));
}

TEST_F(FilesTest, AtomicWriteWithAModeGivesExactlyThatModeAndNeverThroughALink) {
  write_text(dir / "private", "keep");
  ASSERT_EQ(::chmod((dir / "private").c_str(), 0600), 0);
  std::filesystem::create_symlink(dir / "private", dir / "shortcut");
  struct Case {
    mode_t mask;
    mode_t mode;
  };
  // The first write replaces the link, the later ones the file before them.
  for (const Case& c : {Case{022, 0755}, Case{077, 0755}, Case{0, 0600}}) {
    SCOPED_TRACE(c.mask);
    ::umask(c.mask);
    ASSERT_TRUE(write_file_atomic(dir / "shortcut", "new", c.mode));
    EXPECT_EQ(mode_of(dir / "shortcut"), c.mode);
    EXPECT_EQ(read_text(dir / "shortcut"), "new");
  }
  EXPECT_EQ(mode_of(dir / "private"), 0600u);
  EXPECT_EQ(read_text(dir / "private"), "keep");
  // Just "private" and "shortcut" remain after three writes, so no temporary file was left.
  EXPECT_EQ(entries_in(dir.path()), 2);
}

TEST_F(FilesTest, FailedAtomicWriteLeavesNothingBehind) {
  std::filesystem::create_directories(dir / "ro");
  testing::ReadOnlyDir read_only(dir / "ro");
  if (!read_only.ok()) GTEST_SKIP() << "no way to make a directory read-only here";
  auto written = write_file_atomic(dir / "ro/c.json", "x");
  ASSERT_FALSE(written);
  EXPECT_NE(written.error().text, "");
  EXPECT_EQ(entries_in(dir / "ro"), 0);
}

TEST_F(FilesTest, NewFileIsNeverWrittenOverAnExistingOne) {
  ASSERT_TRUE(write_new_file_atomic(dir / "c.json", "first"));
  auto again = write_new_file_atomic(dir / "c.json", "second");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().code, EEXIST);
  EXPECT_EQ(read_text(dir / "c.json"), "first");
  // The refused second write had already made its temporary file, which must be gone again.
  EXPECT_EQ(entries_in(dir.path()), 1);
}

// Stand-ins for file systems and kernels without a no-replace rename.
int rename_refused_by_file_system(const std::filesystem::path&, const std::filesystem::path&) {
  return EINVAL;
}
int rename_missing_from_kernel(const std::filesystem::path&, const std::filesystem::path&) {
  return ENOSYS;
}

struct RenameWay {
  const char* name;
  NoReplaceRename rename;
};
// Each way must give the same outcome for the same case, so callers need not know which one ran.
const RenameWay kRenameWays[] = {
    {"kernel", kernel_rename_no_replace},
    {"EINVAL fallback", rename_refused_by_file_system},
    {"ENOSYS fallback", rename_missing_from_kernel},
};

// Nine cases run in each of the three ways, 27 moves in all. What is moved carries the text "new"
// and what is in its way never does, so a replaced target can be told by its content.
TEST_F(FilesTest, MoveNoReplaceMovesFilesDirectoriesAndLinksButNeverReplaces) {
  struct Case {
    const char* what;
    std::function<void(const std::filesystem::path&)> make_from;
    std::function<void(const std::filesystem::path&)> make_to;  // null: `to` is free
  };
  // The helpers return functions because the paths are known only inside the loop. The captured
  // pointers refer to string literals, which outlive the cases.
  auto file = [](const char* text) {
    return [text](const std::filesystem::path& p) { write_text(p, text); };
  };
  auto directory = [](const char* text) {
    return [text](const std::filesystem::path& p) { write_text(p / "inside", text); };
  };
  auto empty_directory = [](const std::filesystem::path& p) {
    std::filesystem::create_directories(p);
  };
  // A link to a missing target still occupies its name, though a check that follows links would
  // call it free.
  auto dangling_link = [](const std::filesystem::path& p) {
    std::filesystem::create_symlink("nowhere", p);
  };
  const std::vector<Case> cases = {
      {"file to a free name", file("new"), nullptr},
      {"directory to a free name", directory("new"), nullptr},
      {"symlink to a free name", dangling_link, nullptr},
      {"file over a file", file("new"), file("old")},
      {"file over an empty file", file("new"), file("")},
      {"file over a dangling link", file("new"), dangling_link},
      {"directory over a directory", directory("new"), directory("old")},
      // rename() itself would replace an empty directory.
      {"directory over an empty directory", directory("new"), empty_directory},
      {"directory over a file", directory("new"), file("old")},
  };
  for (const RenameWay& way : kRenameWays) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(way.name) + ": " + c.what);
      // Starting from an empty folder keeps one case's leftovers out of the next and makes the
      // entry count below exact.
      std::filesystem::remove_all(dir / "d");
      std::filesystem::create_directories(dir / "d");
      const auto from = dir / "d/from";
      const auto to = dir / "d/to";
      c.make_from(from);
      if (c.make_to) c.make_to(to);
      // symlink_status does not follow links, so the dangling link is seen as a link and not as a
      // missing file.
      const auto before = std::filesystem::symlink_status(from).type();
      auto moved = move_no_replace(from, to, way.rename);
      if (!c.make_to) {
        ASSERT_TRUE(moved) << moved.error().text;
        EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(from)));
        EXPECT_EQ(std::filesystem::symlink_status(to).type(), before);
        if (before == std::filesystem::file_type::regular) {
          EXPECT_EQ(read_text(to), "new");
        }
        if (before == std::filesystem::file_type::directory) {
          EXPECT_EQ(read_text(to / "inside"), "new");
        }
      } else {
        ASSERT_FALSE(moved);
        EXPECT_EQ(moved.error().code, EEXIST);
        EXPECT_EQ(std::filesystem::symlink_status(from).type(), before);
        // Exactly `from` and `to` remain, so the refused move added no entry of its own.
        EXPECT_EQ(entries_in(dir / "d"), 2);
        // Whatever was at `to` is still there, untouched.
        if (std::filesystem::is_regular_file(std::filesystem::symlink_status(to))) {
          EXPECT_NE(read_text(to), "new");
        }
        if (std::filesystem::is_directory(std::filesystem::symlink_status(to))) {
          EXPECT_NE(read_text(to / "inside"), "new");
        }
      }
    }
  }
}

TEST_F(FilesTest, FailedFallbackMoveLeavesNoClaimBehind) {
  write_text(dir / "from/inside", "x");
  // A directory cannot move into itself: the name is claimed, the rename fails.
  auto moved = move_no_replace(dir / "from", dir / "from/sub", rename_refused_by_file_system);
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error().code, EINVAL);
  EXPECT_FALSE(std::filesystem::exists(dir / "from/sub"));
  EXPECT_EQ(read_text(dir / "from/inside"), "x");
}

// EXDEV is not one of the two answers that start the fallback, so it is returned as it is and no
// claim appears at `to`.
TEST_F(FilesTest, MoveNoReplacePassesOtherFailuresOn) {
  write_text(dir / "from", "x");
  auto moved = move_no_replace(
      dir / "from", dir / "to",
      [](const std::filesystem::path&, const std::filesystem::path&) { return EXDEV; });
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error().code, EXDEV);
  EXPECT_FALSE(std::filesystem::exists(dir / "to"));
}

TEST_F(FilesTest, RecordReadingRefusesSymlinksAndOtherKinds) {
  write_text(dir / "real.json", "{}");
  std::filesystem::create_symlink(dir / "real.json", dir / "link.json");
  std::filesystem::create_directories(dir / "sub.json");
  EXPECT_EQ(read_record_file(dir / "real.json", 100).value(), "{}");
  // The link is refused although its target is the very file read above; O_NOFOLLOW stops it at
  // open. The directory opens, and the check for a regular file refuses it.
  EXPECT_FALSE(read_record_file(dir / "link.json", 100));
  EXPECT_FALSE(read_record_file(dir / "sub.json", 100));
  // The content "{}" is 2 bytes, one over this limit.
  EXPECT_FALSE(read_record_file(dir / "real.json", 1));  // over the size limit
  EXPECT_EQ(read_record_file(dir / "none.json", 100).error().code, ENOENT);
}

TEST_F(FilesTest, LogLinesAppendInTheUpdateForm) {
  EXPECT_EQ(update_log_line(1700000000, "check failed: x"), "[update 1700000000] check failed: x\n");
  append_log(dir / "update.log", update_log_line(1, "a"));
  // The second call must add to the first line, not replace it.
  append_log(dir / "update.log", update_log_line(2, "b"));
  EXPECT_EQ(read_text(dir / "update.log"), "[update 1] a\n[update 2] b\n");
  append_log(dir / "missing/update.log", "dropped\n");  // silently dropped
  EXPECT_GT(unix_seconds(), 1700000000u);
}

TEST_F(FilesTest, ARunFolderStartsEmptyPrivateAndGoesWithItsOwner) {
  // What a crashed run left, and a link planted in its place by another time.
  const auto place = dir / "data" / "pages";
  std::filesystem::create_directories(place / "old");
  write_text(place / "old" / "worker.js", "left over");
  {
    auto folder = RunFolder::make(place);
    ASSERT_TRUE(folder) << folder.error().text;
    // The folder is moved into the result on return, and the emptied temporary is then destroyed.
    // Its destructor must leave the folder alone, which its being here confirms.
    EXPECT_TRUE(std::filesystem::is_empty(place));
    struct stat info;
    ASSERT_EQ(::stat(place.c_str(), &info), 0);
    // 0700 has no group or other bits, so the mask 022 takes nothing from it.
    EXPECT_EQ(info.st_mode & 0777, 0700u);
  }
  EXPECT_FALSE(std::filesystem::exists(place));

  std::filesystem::create_directories(dir / "elsewhere");
  write_text(dir / "elsewhere" / "keep", "kept");
  std::filesystem::create_directories(place.parent_path());
  std::filesystem::create_directory_symlink(dir / "elsewhere", place);
  {
    auto folder = RunFolder::make(place);
    ASSERT_TRUE(folder);
    // The link was removed and a real directory made under its name.
    EXPECT_FALSE(std::filesystem::is_symlink(place));
  }
  EXPECT_EQ(read_text(dir / "elsewhere" / "keep"), "kept") << "the link was not followed";
}

}  // namespace
}  // namespace larko
