/*
 * Prints a message that needs no terminator to standard error, then exits with status 1.
 */
#include "core/fatal.h"

#include <cstdio>
#include <cstdlib>

namespace larko {

void fatal(std::string_view message) {
  std::fprintf(stderr, "larko: fatal: %.*s\n", static_cast<int>(message.size()), message.data());
  std::fflush(stderr);
  std::exit(1);
}

}  // namespace larko
