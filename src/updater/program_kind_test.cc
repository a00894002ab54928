/*
 * Builds small program files byte by byte, writes them to a temporary directory and checks how
 * their headers are judged. The first test compares them with the running test binary, so its
 * texts hold only where that binary is a 64-bit ELF for machine 62. The second reads PE headers
 * alone and depends on no reference.
 */
#include "updater/program_kind.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include "core/unique_fd.h"
#include "testing/temp_dir.h"
#include "updater/testing/tools.h"

namespace larko::updater {
namespace {

using larko::testing::TempDir;
using larko::testing::write_text;

// A PE file of `machine`: a DOS header pointing at the PE header at 0x80.
std::string pe_bytes(std::uint16_t machine, std::uint16_t characteristics = 0x0022) {
  // 152 bytes, exactly what the reader needs: the headers up to 0x80 and the 24 bytes it reads
  // there.
  std::string bytes(0x80 + 24, '\0');
  bytes[0] = 'M';
  bytes[1] = 'Z';
  // The offset has four bytes, low byte first. The other three stay zero, which gives 0x80.
  bytes[0x3C] = static_cast<char>(0x80);
  // The length is spelled out because a string built from the bare literal would end at the first
  // zero byte.
  bytes.replace(0x80, 4, std::string("PE\0\0", 4));
  bytes[0x84] = static_cast<char>(machine & 0xff);
  bytes[0x85] = static_cast<char>(machine >> 8);
  // 0x96 is 0x80 + 22, the place of the characteristics. The default 0x0022 includes the
  // executable bit 0x0002.
  bytes[0x96] = static_cast<char>(characteristics & 0xff);
  bytes[0x97] = static_cast<char>(characteristics >> 8);
  return bytes;
}

TEST(ProgramKind, OnlyAProgramOfTheRunningKindPasses) {
  TempDir dir;
  const std::string own = testing::program_bytes("payload");
  std::string thirty_two_bit = own;
  // Byte 4 is the ELF class. The machine stays the same, so only the word size can cause the
  // refusal.
  thirty_two_bit[4] = 1;
  std::string object_file = own;  // e_type 1: relocatable, not a program
  object_file[16] = 1;
  object_file[17] = 0;
  struct Case {
    const char* name;
    std::string bytes;
    std::string error;  // empty: the same kind
  };
  const std::string refused = "the release is not a program for this till (";
  // The cut-off header keeps its four magic bytes and so gets the ELF error, while the empty file
  // matches no format at all.
  const Case cases[] = {
      {"this machine's program", own, ""},
      {"another processor's program", testing::program_bytes("payload", 183),
       refused + "it is built as ELF for machine 183, 64-bit, this till runs ELF for machine 62, "
                 "64-bit)"},
      {"a 32-bit program", thirty_two_bit,
       refused + "it is built as ELF for machine 62, 32-bit, this till runs ELF for machine 62, "
                 "64-bit)"},
      {"an object file", object_file, refused + "an ELF file that is not a program)"},
      {"a script", "#!/bin/sh\nexit 0\n", refused + "not an ELF or PE program)"},
      {"a Windows installer", pe_bytes(0x8664),
       refused + "it is built as PE for machine 34404, this till runs ELF for machine 62, 64-bit)"},
      {"a cut-off header", own.substr(0, 10), refused + "a cut-off ELF header)"},
      {"nothing at all", "", refused + "not an ELF or PE program)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_text(dir / "release", c.bytes);
    UniqueFd fd(::open((dir / "release").c_str(), O_RDONLY | O_CLOEXEC));
    // This link leads to the running test binary, which plays the part of the till's program.
    auto same = check_same_kind(fd.get(), "/proc/self/exe");
    EXPECT_EQ(same ? "" : same.error(), c.error);
  }
}

TEST(ProgramKind, ReadsPeHeaders) {
  TempDir dir;
  struct Case {
    const char* name;
    std::string bytes;
    std::optional<std::uint16_t> machine;  // nothing: refused
  };
  std::string pointing_away = pe_bytes(0x8664);
  // With 0x3C cleared and 0x10 at 0x3E the offset reads 0x100000, above the limit of 0x10000, so
  // it is refused before any read there.
  pointing_away[0x3C] = 0;
  pointing_away[0x3E] = 0x10;  // 1 MiB on, past any real header
  // The DOS program's offset is 0, so the reader looks for "PE" at the start of the file and finds
  // "MZ". The library's 0x2000 lacks the bit 0x0002.
  const Case cases[] = {
      {"x64", pe_bytes(0x8664), 0x8664},
      {"arm64", pe_bytes(0xAA64), 0xAA64},
      {"a library, not marked executable", pe_bytes(0x8664, 0x2000), std::nullopt},
      {"a DOS program", std::string("MZ") + std::string(0x40, '\0'), std::nullopt},
      {"a header pointing far away", pointing_away, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_text(dir / "setup.exe", c.bytes);
    auto kind = read_program_kind(dir / "setup.exe");
    // Once both sides agree, a kind that was read also means c.machine is set, so it can be
    // dereferenced below.
    ASSERT_EQ(kind.has_value(), c.machine.has_value());
    if (kind) {
      EXPECT_EQ(kind->format, ProgramKind::Format::kPe);
      EXPECT_EQ(kind->machine, *c.machine);
    }
  }
}

}  // namespace
}  // namespace larko::updater
