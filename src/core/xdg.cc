/*
 * Derives the per-user folders from the Environment that the caller passes in, keeping no state of
 * its own. The config, data and cache lookups all fall back on home_dir, and require_home tests
 * that same result.
 */
#include "core/xdg.h"

namespace larko {

std::optional<std::filesystem::path> home_dir(const Environment& env) {
  if (auto home = env.get_non_empty("HOME")) return *home;
  if (auto home = env.account_home()) return *home;
  return std::nullopt;
}

std::filesystem::path config_home(const Environment& env) {
  // Tested before the home folder, so a set variable gives a path even where require_home fails.
  if (auto dir = env.get_non_empty("XDG_CONFIG_HOME")) return *dir;
  if (auto home = home_dir(env)) return *home / ".config";
  return {};
}

std::filesystem::path data_home(const Environment& env) {
  if (auto dir = env.get_non_empty("XDG_DATA_HOME")) return *dir;
  if (auto home = home_dir(env)) return *home / ".local" / "share";
  return {};
}

std::filesystem::path cache_home(const Environment& env) {
  if (auto dir = env.get_non_empty("XDG_CACHE_HOME")) return *dir;
  if (auto home = home_dir(env)) return *home / ".cache";
  return {};
}

std::expected<void, std::string> require_home(const Environment& env) {
  if (!home_dir(env)) return std::unexpected(std::string(kNoHomeFolder));
  return {};
}

}  // namespace larko
