#include "core/xdg.h"

namespace larko {

std::filesystem::path home_dir(const Environment& env) {
  return env.get("HOME").value_or("/tmp");
}

std::filesystem::path config_home(const Environment& env) {
  if (auto dir = env.get_non_empty("XDG_CONFIG_HOME")) return *dir;
  return home_dir(env) / ".config";
}

std::filesystem::path data_home(const Environment& env) {
  if (auto dir = env.get_non_empty("XDG_DATA_HOME")) return *dir;
  return home_dir(env) / ".local" / "share";
}

}  // namespace larko
