#include "core/fatal.h"

#include <cstdlib>
#include <string>

#include "core/log_line.h"

namespace larko {

void fatal(std::string_view message) {
  // A diagnostic line: on standard error, and in the shell's log once it has one.
  write_diagnostic("larko: fatal: " + std::string(message));
  std::exit(1);
}

}  // namespace larko
