#include <string>
#include <vector>

#include "app/shell_module.h"
#include "core/run_mode.h"
#include "fingerprint/helper_mode.h"
#include "updater/apply_windows.h"
#include "updater/public_key.h"

namespace {

template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  larko::RunMode mode = larko::choose_run_mode(args);
  return std::visit(
      Overloaded{
          [&](const larko::ShellMode&) { return larko::run_shell_module(argc, argv); },
          [](const larko::HelperMode& helper) -> int {
            larko::fingerprint::run_helper_mode(helper);
          },
          [](const larko::ApplyUpdateMode&) {
            return larko::updater::apply_update_mode(larko::updater::built_in_update_key());
          },
          [](const larko::ApplyUpdateStage2Mode& stage2) {
            return larko::updater::apply_update_stage2_mode(stage2.stage_dir, stage2.install_dir,
                                                            larko::updater::built_in_update_key());
          },
      },
      mode);
}
