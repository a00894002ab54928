#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

namespace larko {

/// Whole seconds since the Unix epoch; 0 when the clock reads earlier.
std::uint64_t unix_seconds();

/// "[update {secs}] {message}\n": the line form of the update and apply logs,
/// the message made printable (one line, whatever it holds).
std::string update_log_line(std::uint64_t secs, std::string_view message);

/// Appends one line to a log file (created with mode 0666 before the mask)
/// in a single write. Failures drop the line silently.
void append_log(const std::filesystem::path& path, std::string_view line);

/// Writes one diagnostic line ("[shell] …") and its line feed to standard
/// error in a single write, so lines from several threads never mix; while
/// a DiagnosticFile lives, to its log file too.
void write_diagnostic(std::string_view line);

class RotatingLog;

/// While it lives, write_diagnostic also appends every line to the log at
/// `path` (a RotatingLog, so capped in size), from any thread. An empty path
/// adds no file. One program part owns it (the shell's application object,
/// among its first members, so that it outlives every thread that logs);
/// while one lives, a second one adds no file.
class DiagnosticFile {
 public:
  explicit DiagnosticFile(const std::filesystem::path& path);
  ~DiagnosticFile();
  DiagnosticFile(const DiagnosticFile&) = delete;
  DiagnosticFile& operator=(const DiagnosticFile&) = delete;

 private:
  std::unique_ptr<RotatingLog> log_;  ///< null when it added no file
};

}  // namespace larko
