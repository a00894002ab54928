// The applier's run modes where the till is not a Windows installation: a
// till here updates itself from the till app, and the Windows tools the
// applier runs have no place on this system, so the modes do nothing at all.

#include <cstdio>

#include "updater/apply_windows.h"

namespace larko::updater {
namespace {

int refuse() {
  std::fprintf(stderr, "%s\n", kApplierRefusal);
  return 1;
}

}  // namespace

int apply_update_mode(std::string_view) { return refuse(); }

int apply_update_stage2_mode(const std::filesystem::path&, std::string_view, std::string_view) {
  return refuse();
}

}  // namespace larko::updater
