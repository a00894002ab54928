#include "shell/acl.h"

#include <algorithm>

namespace larko {
namespace {

bool glob_matches(std::string_view pattern, std::string_view text) {
  // Iterative match with one backtrack point for the last "*".
  std::size_t p = 0, t = 0, star = std::string_view::npos, mark = 0;
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      mark = t;
    } else if (p < pattern.size() && pattern[p] == text[t]) {
      ++p;
      ++t;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      t = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

// "scheme://authority" of an address; empty when it has none.
std::string_view origin_of(std::string_view url) {
  std::size_t scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return {};
  std::size_t end = url.find_first_of("/?#", scheme_end + 3);
  return url.substr(0, end == std::string_view::npos ? url.size() : end);
}

}  // namespace

std::string permission_suffix(std::string_view command) {
  std::string suffix(command);
  std::replace(suffix.begin(), suffix.end(), '_', '-');
  return suffix;
}

std::string allow_permission(std::string_view command) {
  return "allow-" + permission_suffix(command);
}

std::string not_allowed_text(std::string_view command) {
  return "command " + std::string(command) + " is not allowed on this page";
}

bool url_matches(std::string_view pattern, std::string_view url) {
  // The origin is compared as a whole so that "*" can never stretch over
  // the authority ("http://127.0.0.1:7101@elsewhere/").
  std::string_view origin = origin_of(pattern);
  if (origin.empty() || origin.find('*') != std::string_view::npos) return false;
  if (origin_of(url) != origin) return false;
  return glob_matches(pattern.substr(origin.size()), url.substr(origin.size()));
}

void AccessControl::add(Capability capability) { capabilities_.push_back(std::move(capability)); }

bool AccessControl::grants_any(std::string_view label, std::string_view url) const {
  for (const Capability& capability : capabilities_) {
    if (capability.label != label) continue;
    const bool matches =
        std::any_of(capability.urls.begin(), capability.urls.end(),
                    [&](const std::string& pattern) { return url_matches(pattern, url); });
    const bool allows = std::any_of(
        capability.permissions.begin(), capability.permissions.end(),
        [](const std::string& permission) { return permission.starts_with("allow-"); });
    if (matches && allows) return true;
  }
  return false;
}

std::optional<std::string> AccessControl::check(std::string_view command, std::string_view label,
                                                std::optional<std::string_view> url) const {
  const std::string allow = allow_permission(command), deny = "deny-" + permission_suffix(command);
  bool allowed = false;
  for (const Capability& capability : capabilities_) {
    if (capability.label != label || !url) continue;
    bool matches =
        std::any_of(capability.urls.begin(), capability.urls.end(),
                    [&](const std::string& pattern) { return url_matches(pattern, *url); });
    if (!matches) continue;
    for (const std::string& permission : capability.permissions) {
      if (permission == deny) return not_allowed_text(command);
      if (permission == allow) allowed = true;
    }
  }
  if (allowed) return std::nullopt;
  return not_allowed_text(command);
}

}  // namespace larko
