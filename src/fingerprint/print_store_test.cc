/*
 * Exercises the template store through its public calls, on temporary folders and in memory:
 * keeping, forgetting, persistence, stray files and a folder that can't be made.
 */
#include "fingerprint/print_store.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "testing/temp_dir.h"

namespace larko::fingerprint {
namespace {

// Folder stores list templates in the order of their digests, not of their adding, so lists of
// several are sorted before they are compared.
std::vector<TemplateBytes> sorted(std::vector<TemplateBytes> templates) {
  std::sort(templates.begin(), templates.end());
  return templates;
}

TEST(PrintStore, KeepsAndForgetsTemplatesInItsFolderAcrossHelpers) {
  larko::testing::TempDir dir;
  const std::filesystem::path folder = dir / "till-1" / "fingerprints";
  // The explicit lengths keep the zero byte and what follows it; without them both strings would
  // be just "FP3".
  const TemplateBytes a("FP3\0a", 5), b("FP3\0b\xff", 6);
  {
    PrintStore store = PrintStore::in_folder(folder);
    EXPECT_EQ(store.templates(), std::vector<TemplateBytes>{});  // no folder yet
    ASSERT_TRUE(store.add(a));
    ASSERT_TRUE(store.add(b));
    // A repeated add must not show up as a third template below.
    ASSERT_TRUE(store.add(a));
  }
  PrintStore later = PrintStore::in_folder(folder);  // the next helper
  EXPECT_EQ(sorted(later.templates()), sorted({a, b}));
  ASSERT_TRUE(later.remove(a));
  ASSERT_TRUE(later.remove(a));  // nothing to forget
  ASSERT_TRUE(later.remove("never kept"));
  EXPECT_EQ(later.templates(), std::vector<TemplateBytes>{b});
}

TEST(PrintStore, SkipsWhatIsNoKeptTemplate) {
  larko::testing::TempDir dir;
  PrintStore store = PrintStore::in_folder(dir.path());
  ASSERT_TRUE(store.add("kept"));
  larko::testing::write_text(dir / "notes.txt", "not a print");
  // These two have the right suffix but are a directory and a symbolic link, while the text file
  // has the wrong suffix; only the template added above may be listed.
  std::filesystem::create_directories(dir / "folder.print");
  std::filesystem::create_symlink(dir / "notes.txt", dir / "planted.print");
  EXPECT_EQ(store.templates(), std::vector<TemplateBytes>{"kept"});
}

TEST(PrintStore, AFolderThatCannotBeMadeFailsTheAdd) {
  larko::testing::TempDir dir;
  larko::testing::write_text(dir / "file", "");
  // The parent is a regular file, so no folder can be created beneath it.
  PrintStore store = PrintStore::in_folder(dir / "file" / "fingerprints");
  EXPECT_FALSE(store.add("a"));
  EXPECT_EQ(store.templates(), std::vector<TemplateBytes>{});
}

TEST(PrintStore, InMemoryLastsAsLongAsTheStore) {
  PrintStore store = PrintStore::in_memory();
  ASSERT_TRUE(store.add("a"));
  ASSERT_TRUE(store.add("b"));
  ASSERT_TRUE(store.add("a"));
  ASSERT_TRUE(store.remove("b"));
  EXPECT_EQ(store.templates(), std::vector<TemplateBytes>{"a"});
  // A fresh store starts empty: memory isn't shared between stores.
  EXPECT_EQ(PrintStore::in_memory().templates(), std::vector<TemplateBytes>{});
}

}  // namespace
}  // namespace larko::fingerprint
