#include "core/log_line.h"

#include <unistd.h>

#include <chrono>

#include "core/files.h"
#include "core/text.h"

namespace larko {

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
  (void)write_all(STDERR_FILENO, std::string(line) + "\n");
}

void append_log(const std::filesystem::path& path, std::string_view line) {
  if (auto fd = open_append(path)) (void)write_all(fd->get(), line);
}

}  // namespace larko
