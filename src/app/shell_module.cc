#include "app/shell_module.h"

#include <dlfcn.h>

#include <filesystem>
#include <string>

#include "core/env.h"
#include "core/fatal.h"
#include "core/xdg.h"

namespace larko {

int run_shell_module(int argc, char** argv) {
  // Without a home folder the shell would have to keep its settings in a
  // shared folder, where another user could plant them: it does not start.
  if (auto home = require_home(ProcessEnvironment()); !home) fatal(home.error());
  std::error_code error;
  std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) fatal("error while building larko shell: " + error.message());
  const std::string path = (exe.parent_path() / LARKO_SHELL_MODULE).string();
  void* module = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!module) fatal(std::string("error while building larko shell: ") + ::dlerror());
  auto entry = reinterpret_cast<int (*)(int, char**)>(::dlsym(module, LARKO_SHELL_ENTRY));
  if (!entry) fatal(std::string("error while building larko shell: ") + ::dlerror());
  return entry(argc, argv);
}

}  // namespace larko
