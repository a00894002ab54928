/*
 * Tells from a file's headers whether it is an ELF or PE program and for which machine, and
 * compares an open file with a reference program. The leading magic bytes choose the parser; ELF
 * is settled from the first 64 bytes, while PE needs a second read where the DOS header points.
 * Reads give their own position, so the caller's file offset neither matters nor moves. Failures
 * travel up as plain texts, which check_same_kind wraps in its refusal.
 */
#include "updater/program_kind.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include "core/files.h"
#include "core/unique_fd.h"

namespace larko::updater {
namespace {

// Enough for the ELF header and the DOS header of a PE file.
constexpr std::size_t kHeadBytes = 64;
// ELF gives position-independent executables type 3, the number of shared objects, so accepting
// type 2 alone would refuse them.
constexpr std::uint16_t kElfExecutable = 2, kElfShared = 3;
// One bit among several flags, so it is tested with a mask and not by equality.
constexpr std::uint16_t kPeExecutableImage = 0x0002;
// The PE header lies within the first few kilobytes of any real program.
constexpr std::uint32_t kMaxPeOffset = 1 << 16;

// Fills `into` from position `at`, going on after short reads and interrupted calls. Reaching the
// end of the file is not an error: the count is then below `size`, and the caller must compare it
// before using the bytes.
std::expected<std::size_t, std::string> read_at(int fd, unsigned char* into, std::size_t size,
                                                off_t at) {
  std::size_t got = 0;
  while (got < size) {
    const ssize_t n = ::pread(fd, into + got, size - got, at + static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(system_error_text(errno));
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  return got;
}

// The bytes 0x3E 0x00 give 62 when little-endian and 15872 when big-endian.
std::uint16_t u16(const unsigned char* p, bool little) {
  return little ? static_cast<std::uint16_t>(p[0] | p[1] << 8)
                : static_cast<std::uint16_t>(p[1] | p[0] << 8);
}

// Each byte is widened before its shift. As a plain int, a top byte of 0x80 or more would reach
// the sign bit.
std::uint32_t u32_le(const unsigned char* p) {
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

std::expected<ProgramKind, std::string> elf_kind(const unsigned char* head, std::size_t size) {
  // The last field used, the machine, occupies bytes 18 and 19, so 20 bytes are enough.
  if (size < 20) return std::unexpected(std::string("a cut-off ELF header"));
  const int elf_class = head[4];
  const int data = head[5];
  if ((elf_class != 1 && elf_class != 2) || (data != 1 && data != 2))
    return std::unexpected(std::string("an ELF header of an unknown kind"));
  // Type and machine are stored in the file's own byte order, so this has to be known before
  // either is read.
  const bool little = data == 1;
  const std::uint16_t type = u16(head + 16, little);
  if (type != kElfExecutable && type != kElfShared)
    return std::unexpected(std::string("an ELF file that is not a program"));
  return ProgramKind{ProgramKind::Format::kElf, u16(head + 18, little), elf_class};
}

std::expected<ProgramKind, std::string> pe_kind(int fd, const unsigned char* head,
                                                std::size_t size) {
  // The offset of the PE header fills bytes 0x3C to 0x3F, so anything shorter than 0x40 cannot
  // hold it.
  if (size < 0x40) return std::unexpected(std::string("a cut-off DOS header"));
  const std::uint32_t offset = u32_le(head + 0x3C);
  if (offset > kMaxPeOffset) return std::unexpected(std::string("a DOS program, not a PE program"));
  // Four signature bytes and the 20-byte file header. The characteristics, at 18 in that header,
  // are therefore at 22 here, and Machine is at 4.
  std::array<unsigned char, 24> pe{};
  auto got = read_at(fd, pe.data(), pe.size(), static_cast<off_t>(offset));
  if (!got) return std::unexpected(got.error());
  // The length is tested first: the array starts zeroed, and a short read would leave zeros that
  // look like file content.
  if (*got < pe.size() || pe[0] != 'P' || pe[1] != 'E' || pe[2] != 0 || pe[3] != 0)
    return std::unexpected(std::string("a DOS program, not a PE program"));
  // The file header follows the signature: Machine, then at 18 the
  // characteristics.
  if ((u16(pe.data() + 22, true) & kPeExecutableImage) == 0)
    return std::unexpected(std::string("a PE file that is not a program"));
  return ProgramKind{ProgramKind::Format::kPe, u16(pe.data() + 4, true), 0};
}

// Machine numbers are written in decimal, so 0x8664 reads 34404. A PE file has class 0 and gets no
// word size.
std::string describe(const ProgramKind& kind) {
  const char* format = kind.format == ProgramKind::Format::kElf ? "ELF" : "PE";
  std::string text = std::string(format) + " for machine " + std::to_string(kind.machine);
  if (kind.elf_class != 0) text += kind.elf_class == 2 ? ", 64-bit" : ", 32-bit";
  return text;
}

}  // namespace

std::expected<ProgramKind, std::string> read_program_kind(int fd) {
  std::array<unsigned char, kHeadBytes> head{};
  auto got = read_at(fd, head.data(), head.size(), 0);
  if (!got) return std::unexpected(got.error());
  // The count guards each magic test, so an empty or tiny file falls through to the last error.
  if (*got >= 4 && head[0] == 0x7f && head[1] == 'E' && head[2] == 'L' && head[3] == 'F')
    return elf_kind(head.data(), *got);
  if (*got >= 2 && head[0] == 'M' && head[1] == 'Z') return pe_kind(fd, head.data(), *got);
  return std::unexpected(std::string("not an ELF or PE program"));
}

std::expected<ProgramKind, std::string> read_program_kind(const std::filesystem::path& path) {
  // O_NOCTTY keeps a path that names a terminal from becoming the controlling terminal.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
  if (!fd) return std::unexpected(path.string() + ": " + system_error_text(errno));
  return read_program_kind(fd.get());
}

std::expected<void, std::string> check_same_kind(int fd, const std::filesystem::path& reference) {
  auto refuse = [](const std::string& why) {
    return std::unexpected(std::string(kNotForThisTill) + " (" + why + ")");
  };
  auto wanted = read_program_kind(reference);
  // An unreadable reference refuses the release too: with nothing to compare against, no file
  // passes.
  if (!wanted) return refuse("the running program cannot be read: " + wanted.error());
  auto kind = read_program_kind(fd);
  if (!kind) return refuse(kind.error());
  // Format, machine and word size must all agree, so a 32-bit file with the same machine number is
  // refused.
  if (*kind != *wanted)
    return refuse("it is built as " + describe(*kind) + ", this till runs " + describe(*wanted));
  return {};
}

}  // namespace larko::updater
