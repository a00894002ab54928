#include "app/shell_mode.h"

#include "app/shell_app.h"
#include "app/shell_module.h"
#include "core/env.h"

namespace larko {

int run_shell_mode(int argc, char** argv) {
  // The environment is read here, once, and handed down.
  const ProcessEnvironment env;
  ShellApp app(env);
  return app.run(argc, argv);
}

}  // namespace larko

extern "C" __attribute__((visibility("default"))) int larko_shell_main(int argc, char** argv) {
  return larko::run_shell_mode(argc, argv);
}
