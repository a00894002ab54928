#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace larko {

/// The process environment as the shell reads it: a variable counts as set
/// only when its value is valid UTF-8 text. It also answers for the account
/// the process runs as, whose home folder stands in for an unset `HOME`.
class Environment {
 public:
  virtual ~Environment() = default;
  virtual std::optional<std::string> get(std::string_view name) const = 0;
  /// The home folder the password database gives the effective user; nothing
  /// when there is no entry, it names none, or it is not UTF-8 text.
  virtual std::optional<std::string> account_home() const = 0;

  /// Set and not empty (the rule for the XDG variables).
  std::optional<std::string> get_non_empty(std::string_view name) const;
};

/// Reads the real process environment and password database.
class ProcessEnvironment final : public Environment {
 public:
  std::optional<std::string> get(std::string_view name) const override;
  std::optional<std::string> account_home() const override;
};

/// A fixed set of variables and an account home folder (none unless set);
/// values are checked like real ones.
class MapEnvironment final : public Environment {
 public:
  MapEnvironment() = default;
  MapEnvironment(std::initializer_list<std::pair<const std::string, std::string>> vars)
      : vars_(vars) {}
  void set(std::string name, std::string value) { vars_[std::move(name)] = std::move(value); }
  void unset(const std::string& name) { vars_.erase(name); }
  void set_account_home(std::optional<std::string> home) { account_home_ = std::move(home); }
  std::optional<std::string> get(std::string_view name) const override;
  std::optional<std::string> account_home() const override;

 private:
  std::map<std::string, std::string, std::less<>> vars_;
  std::optional<std::string> account_home_;
};

/// What the path lookups read from the machine: the environment and the root
/// under which the fixed system paths ("/etc/larko", "/var/lib/larko") lie.
/// The shell uses the real ones; tests give a throwaway root.
struct Machine {
  const Environment& env;
  std::filesystem::path root = "/";

  /// The fixed system path `absolute` (beginning with "/") under the root.
  std::filesystem::path system_path(std::string_view absolute) const;
  static Machine real();
};

/// True when `text` is valid UTF-8.
bool is_valid_utf8(std::string_view text);

}  // namespace larko
