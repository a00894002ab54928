#include "core/log_line.h"

#include <unistd.h>

#include <chrono>
#include <mutex>

#include "core/files.h"
#include "core/rotating_log.h"
#include "core/text.h"

namespace larko {
namespace {

// The one process-wide state of the diagnostics: which file, if any, their
// lines also go to. write_diagnostic is a free function that every layer
// calls (the window layer, the probe, the supervisor, start-up) and that
// runs before any application object exists, so handing each caller a sink
// would thread a log through every signature for one line each. Instead one
// DiagnosticFile object, owned by the application, installs its log here.
// Both are constant-initialised and have nothing to undo at exit, so a line
// written while the process exits (a fatal stop) never meets a destroyed
// lock.
constinit std::mutex diagnostic_lock;
constinit RotatingLog* diagnostic_file = nullptr;  // guarded by diagnostic_lock

}  // namespace

std::uint64_t unix_seconds() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  return secs < 0 ? 0 : static_cast<std::uint64_t>(secs);
}

std::string update_log_line(std::uint64_t secs, std::string_view message) {
  std::string line = "[update " + std::to_string(secs) + "] ";
  // One line each: what a server or a file put into a message can neither
  // end it nor forge the next one.
  line.append(printable(message));
  line.push_back('\n');
  return line;
}

void write_diagnostic(std::string_view line) {
  const std::string text = std::string(line) + "\n";
  (void)write_all(STDERR_FILENO, text);
  // Held while the line is written, so that the file's owner cannot end it
  // meanwhile; lines are short and few.
  std::lock_guard guard(diagnostic_lock);
  if (diagnostic_file) diagnostic_file->append(text);
}

DiagnosticFile::DiagnosticFile(const std::filesystem::path& path) {
  if (path.empty()) return;
  auto log = std::make_unique<RotatingLog>(path);
  std::lock_guard guard(diagnostic_lock);
  if (diagnostic_file) return;
  // Its descriptor is the shell's from the start, not from its first line.
  log->open_now();
  log_ = std::move(log);
  diagnostic_file = log_.get();
}

DiagnosticFile::~DiagnosticFile() {
  if (!log_) return;
  std::lock_guard guard(diagnostic_lock);
  diagnostic_file = nullptr;
}

void append_log(const std::filesystem::path& path, std::string_view line) {
  if (auto fd = open_append(path)) (void)write_all(fd->get(), line);
}

}  // namespace larko
