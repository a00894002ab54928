#include <cstdio>
#include <string>
#include <vector>

#include "app/shell_module.h"
#include "core/run_mode.h"
#include "fingerprint/helper_mode.h"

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
            std::fputs("larko: the update applier is not built yet\n", stderr);
            return 2;
          },
          [](const larko::ApplyUpdateStage2Mode&) {
            std::fputs("larko: the update applier is not built yet\n", stderr);
            return 2;
          },
      },
      mode);
}
