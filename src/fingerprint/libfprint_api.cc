/*
 * Opens libfprint at run time and looks up the functions in the header's list one by one, giving
 * back the filled table or the text of the first failure.
 */
#include "fingerprint/libfprint_api.h"

#include <dlfcn.h>

namespace larko::fingerprint {

std::expected<LibfprintApi, std::string> load_libfprint() {
  // Never closed: see the declaration.
  void* library = ::dlopen(kLibfprintFile, RTLD_NOW | RTLD_LOCAL);
  if (!library) return std::unexpected(std::string(::dlerror()));
  LibfprintApi api;
// Returns from load_libfprint itself at the first missing symbol.
#define LARKO_LIBFPRINT_FIND(name)                                          \
  api.name = reinterpret_cast<decltype(api.name)>(::dlsym(library, #name)); \
  if (!api.name) return std::unexpected(std::string(kLibfprintFile) + ": no " #name);
  LARKO_LIBFPRINT_FUNCTIONS(LARKO_LIBFPRINT_FIND)
#undef LARKO_LIBFPRINT_FIND
  return api;
}

}  // namespace larko::fingerprint
