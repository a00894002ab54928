// The applier's run modes on a Windows installation: both stages with the
// process's own context.

#include <cstdio>

#include "updater/apply_windows.h"

namespace larko::updater {
namespace {

template <class Stage>
int with_process_context(std::string_view public_key, Stage stage) {
  auto context = process_apply_context(ProcessEnvironment(), public_key);
  if (!context) {
    // Nothing is run from a context that could name the wrong tools.
    std::fprintf(stderr, "%s\n", context.error().c_str());
    return 1;
  }
  return stage(*context);
}

}  // namespace

int apply_update_mode(std::string_view public_key) {
  return with_process_context(
      public_key, [](const ApplyContext& context) { return run_apply_update(context); });
}

int apply_update_stage2_mode(const std::filesystem::path& stage, std::string_view install,
                             std::string_view public_key) {
  return with_process_context(public_key, [&](const ApplyContext& context) {
    return run_apply_update_stage2(stage, install, context);
  });
}

}  // namespace larko::updater
