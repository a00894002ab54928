#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>

namespace larko::updater {

/// What the system's loader needs to know of a program file: its format and
/// the processor it was built for.
struct ProgramKind {
  enum class Format { kElf, kPe };
  Format format = Format::kElf;
  std::uint16_t machine = 0;  ///< ELF e_machine, or the PE header's Machine
  int elf_class = 0;          ///< 1 (32-bit) or 2 (64-bit); 0 for PE

  bool operator==(const ProgramKind&) const = default;
};

/// Reads the program kind from the first bytes of the open file `fd` (read
/// with pread, so the offset stays). An ELF file must be an executable or a
/// position-independent executable; a PE file must be marked executable.
/// The error says what the file is not ("not an ELF or PE program", …).
std::expected<ProgramKind, std::string> read_program_kind(int fd);
std::expected<ProgramKind, std::string> read_program_kind(const std::filesystem::path& path);

/// The start of the error texts of check_same_kind; the failure reason for
/// them is "the release is not made for this till".
inline constexpr char kNotForThisTill[] = "the release is not a program for this till";

/// Whether the open file `fd` is a program of the same format, processor and
/// word size as `reference` (the running executable). The error is
/// "the release is not a program for this till ({why})".
std::expected<void, std::string> check_same_kind(int fd, const std::filesystem::path& reference);

}  // namespace larko::updater
