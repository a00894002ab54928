#include "core/env.h"

#include <glib.h>

#include <cstdlib>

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
  const char* value = std::getenv(std::string(name).c_str());
  if (!value) return std::nullopt;
  std::string text(value);
  if (!is_valid_utf8(text)) return std::nullopt;
  return text;
}

std::optional<std::string> MapEnvironment::get(std::string_view name) const {
  auto it = vars_.find(name);
  if (it == vars_.end() || !is_valid_utf8(it->second)) return std::nullopt;
  return it->second;
}

std::filesystem::path Machine::system_path(std::string_view absolute) const {
  return root / std::filesystem::path(absolute).relative_path();
}

Machine Machine::real() {
  static const ProcessEnvironment env;
  return Machine{env, "/"};
}

}  // namespace larko
