#include <cstdio>
#include <string>
#include <vector>

#include "core/run_mode.h"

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
          [](const larko::ShellMode&) {
            std::fputs("larko: the windowed shell is not built yet\n", stderr);
            return 2;
          },
          [](const larko::HelperMode&) {
            std::fputs("larko: the biometric helpers are not built yet\n", stderr);
            return 2;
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
