#include "core/rotating_log.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "testing/temp_dir.h"

namespace larko {
namespace {

using testing::read_text;
using testing::write_text;

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::string numbered(int n) {
  std::string line = "[shell] line " + std::to_string(n);
  line.resize(40, '.');
  return line + "\n";  // 41 bytes each
}

std::uint64_t size_of(const std::filesystem::path& path) {
  std::error_code error;
  const auto size = std::filesystem::file_size(path, error);
  return error ? 0 : size;
}

TEST(RotatingLog, KeepsTheNewestLinesInTheFileAndTheOnesBeforeInItsOlderFile) {
  testing::TempDir dir;
  const auto path = dir / "device" / "shell.log";  // the folder is made at the first line
  RotatingLog log(path, 41 * 10);
  for (int n = 0; n < 25; ++n) log.append(numbered(n));

  // 25 lines of a tenth of the cap each: two rotations, after lines 9 and
  // 19. The first ten are gone; nothing is split or repeated.
  std::vector<std::string> older = lines_of(read_text(dir / "device" / "shell.log.1"));
  std::vector<std::string> newest = lines_of(read_text(path));
  ASSERT_EQ(older.size(), 10u);
  ASSERT_EQ(newest.size(), 5u);
  for (int n = 0; n < 10; ++n) EXPECT_EQ(older[n] + "\n", numbered(10 + n));
  for (int n = 0; n < 5; ++n) EXPECT_EQ(newest[n] + "\n", numbered(20 + n));
  EXPECT_LE(size_of(path), 410u);
  EXPECT_FALSE(std::filesystem::exists(dir / "device" / "shell.log.2"));
}

TEST(RotatingLog, AWriterWhoseFileAnotherRotatedWritesToTheNewFile) {
  // Two objects on one file stand for the keeper and the shell, two
  // processes each with its own descriptor.
  testing::TempDir dir;
  const auto path = dir / "shell.log";
  RotatingLog keeper(path, 41 * 3);
  RotatingLog shell(path, 41 * 3);
  keeper.append(numbered(1));
  shell.append(numbered(2));
  keeper.append(numbered(3));
  shell.append(numbered(4));   // rotates: lines 1 to 3 become the older file
  keeper.append(numbered(5));  // must follow the name, not its old file

  EXPECT_EQ(read_text(dir / "shell.log.1"), numbered(1) + numbered(2) + numbered(3));
  EXPECT_EQ(read_text(path), numbered(4) + numbered(5));
}

TEST(RotatingLog, LinesFromManyThreadsStayWholeAndTheCapHolds) {
  testing::TempDir dir;
  const auto path = dir / "shell.log";
  constexpr std::uint64_t kCap = 4096;
  RotatingLog log(path, kCap);
  {
    std::vector<std::jthread> writers;
    for (int t = 0; t < 8; ++t)
      writers.emplace_back([&log, t] {
        for (int n = 0; n < 400; ++n)
          log.append("[shell] thread " + std::to_string(t) + " line " + std::to_string(n) + "\n");
      });
  }
  const std::regex whole(R"(\[shell\] thread [0-7] line \d+)");
  for (const auto& file : {path, dir / "shell.log.1"}) {
    EXPECT_LE(size_of(file), kCap) << file;
    const std::string text = read_text(file);
    ASSERT_FALSE(text.empty()) << file;
    EXPECT_EQ(text.back(), '\n');
    for (const std::string& line : lines_of(text)) {
      EXPECT_TRUE(std::regex_match(line, whole)) << line;
    }
  }
  // A file was rotated only when the next line no longer fitted.
  EXPECT_GT(size_of(dir / "shell.log.1"), kCap - 32);
}

TEST(RotatingLog, APlantedLinkIsNotFollowed) {
  testing::TempDir dir;
  write_text(dir / "elsewhere", "not the log's\n");
  std::filesystem::create_symlink(dir / "elsewhere", dir / "shell.log");
  RotatingLog log(dir / "shell.log", 1000);
  log.append(numbered(1));
  EXPECT_EQ(read_text(dir / "elsewhere"), "not the log's\n");
  EXPECT_TRUE(std::filesystem::is_symlink(dir / "shell.log"));
}

TEST(RotatingLog, ALinkAtTheOlderNameIsReplacedNotFollowed) {
  testing::TempDir dir;
  write_text(dir / "elsewhere", "not the log's\n");
  std::filesystem::create_symlink(dir / "elsewhere", dir / "shell.log.1");
  RotatingLog log(dir / "shell.log", 41);
  log.append(numbered(1));
  log.append(numbered(2));
  EXPECT_EQ(read_text(dir / "elsewhere"), "not the log's\n");
  EXPECT_FALSE(std::filesystem::is_symlink(dir / "shell.log.1"));
  EXPECT_EQ(read_text(dir / "shell.log.1"), numbered(1));
  EXPECT_EQ(read_text(dir / "shell.log"), numbered(2));
}

}  // namespace
}  // namespace larko
