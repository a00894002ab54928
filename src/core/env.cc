/*
 * Answers lookups of variables and of the account's home folder, from the real process or from a
 * fixed map. Both sources pass values through the same UTF-8 check and report a bad value as if it
 * were absent, so callers handle one kind of missing.
 */
#include "core/env.h"

#include <glib.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

namespace larko {

bool is_valid_utf8(std::string_view text) {
  return g_utf8_validate_len(text.data(), text.size(), nullptr);
}

std::optional<std::string> Environment::get_non_empty(std::string_view name) const {
  auto value = get(name);
  if (value && value->empty()) return std::nullopt;
  return value;
}

std::optional<std::string> ProcessEnvironment::get(std::string_view name) const {
  // getenv needs a terminated string, which a string_view does not promise, hence the copy.
  const char* value = std::getenv(std::string(name).c_str());
  if (!value) return std::nullopt;
  std::string text(value);
  if (!is_valid_utf8(text)) return std::nullopt;
  return text;
}

std::optional<std::string> ProcessEnvironment::account_home() const {
  // The entry's strings live in `buffer`; ERANGE asks for a bigger one.
  std::vector<char> buffer(16384);
  passwd entry;
  passwd* found = nullptr;
  for (;;) {
    const int error = ::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &found);
    // The buffer doubles from 16 KiB to at most 1 MiB; a further ERANGE leaves `found` null and
    // ends as no home.
    if (error == ERANGE && buffer.size() < (1u << 20)) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    if (error == EINTR) continue;
    break;
  }
  if (!found || !found->pw_dir || found->pw_dir[0] == '\0') return std::nullopt;
  std::string home(found->pw_dir);
  if (!is_valid_utf8(home)) return std::nullopt;
  return home;
}

std::optional<std::string> MapEnvironment::account_home() const {
  if (!account_home_ || account_home_->empty() || !is_valid_utf8(*account_home_))
    return std::nullopt;
  return account_home_;
}

std::optional<std::string> MapEnvironment::get(std::string_view name) const {
  auto it = vars_.find(name);
  if (it == vars_.end() || !is_valid_utf8(it->second)) return std::nullopt;
  return it->second;
}

std::filesystem::path Machine::system_path(std::string_view absolute) const {
  // Joining an absolute path would discard the root, so "/etc/larko" becomes "etc/larko" first.
  return root / std::filesystem::path(absolute).relative_path();
}

Machine Machine::real() {
  // Static because the returned Machine holds a reference to it.
  static const ProcessEnvironment env;
  return Machine{env, "/"};
}

}  // namespace larko
