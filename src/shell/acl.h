#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/window_shell.h"

namespace larko {

/// The permission suffix of a command: its name with dashes for underscores
/// ("restart_app" → "restart-app"), used in "allow-…" and "deny-…".
std::string permission_suffix(std::string_view command);

/// "allow-" and the command name with dashes for underscores.
std::string allow_permission(std::string_view command);

/// The refusal for a command the calling page may not use, whether or not
/// the command exists.
std::string not_allowed_text(std::string_view command);

/// True when `url` matches a capability pattern: the pattern's scheme and
/// authority exactly, then its path, where "*" stands for any text.
bool url_matches(std::string_view pattern, std::string_view url);

/// Who may call what: capabilities that name a window label and address
/// patterns. A call is allowed when a matching capability allows the command
/// and none denies it.
class AccessControl {
 public:
  void add(Capability capability);

  /// Nothing when allowed; otherwise the refusal text for the page.
  std::optional<std::string> check(std::string_view command, std::string_view label,
                                   std::optional<std::string_view> url) const;
  /// Whether a page at `url` in window `label` may call anything at all.
  /// A page that may not is answered by its own bridge, which then sends
  /// the shell nothing.
  bool grants_any(std::string_view label, std::string_view url) const;

 private:
  std::vector<Capability> capabilities_;
};

}  // namespace larko
