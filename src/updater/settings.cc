/*
 * Turns the device configuration into update settings, replacing each missing or malformed value
 * by a default instead of reporting an error. parse_update_settings leans on the small parsers
 * here: server_origin for addresses, parse_clock for the quiet window and interval_seconds for the
 * check interval. fallback_settings fills the same structure without any configuration. In both,
 * updates are enabled only when a server origin could be derived.
 */
#include "updater/settings.h"

#include <fcntl.h>

#include <cmath>
#include <limits>

#include "build_info.h"
#include "core/files.h"
#include "core/log_line.h"
#include "core/text.h"
#include "core/xdg.h"

namespace larko::updater {
namespace {

constexpr std::uint32_t kDefaultQuietStart = 120;
constexpr std::uint32_t kDefaultQuietEnd = 300;
constexpr std::uint64_t kDefaultIdleMinutes = 15;
constexpr std::uint64_t kDefaultIntervalSeconds = 21600;

// Decimal digits with at most one leading "+", fitting into 32 bits.
std::optional<std::uint32_t> parse_u32(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  // Tested after the sign is dropped, so a lone "+" is refused like empty text; a second "+" fails
  // as a non-digit below.
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    // Checked after each digit, so the 64-bit value stays far from wrapping however long the text
    // is: "4294967296" is refused at its last digit.
    if (value > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  }
  return static_cast<std::uint32_t>(value);
}

// The origin of the string `url` in `object`.
std::optional<std::string> origin_of_url(const Json& object) {
  auto address = string_member(object, "url");
  if (!address) return std::nullopt;
  return server_origin(*address);
}

// Hours become whole seconds with a floor of a quarter hour: 0.5 gives 1800, while 0.1, 0 and
// negative numbers give 900. Anything but a number gives the default of 21600.
std::uint64_t interval_seconds(const Json& hours) {
  if (!hours.is_number()) return kDefaultIntervalSeconds;
  double value = hours.get<double>();
  // NaN needs its own test, since it compares false with everything and would slip past the
  // minimum.
  if (std::isnan(value) || value < 0.25) value = 0.25;
  const double seconds = std::trunc(value * 3600.0);
  // 2^64 is exactly representable; anything at or above it saturates.
  if (seconds >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(seconds);
}

}  // namespace

UpdateSettings parse_update_settings(const Json& config) {
  static const Json kNone;
  const Json& update = config.is_object() && config.contains("update") ? config["update"] : kNone;
  const Json& cloud = config.is_object() && config.contains("cloud") ? config["cloud"] : kNone;
  auto member = [&update](std::string_view key) -> const Json& {
    if (!update.is_object()) return kNone;
    auto it = update.find(key);
    return it == update.end() ? kNone : *it;
  };

  UpdateSettings settings;
  settings.base = origin_of_url(update);
  // Also reached when the update section has a `url` that yields no origin, not just when it has
  // none.
  if (!settings.base) settings.base = origin_of_url(cloud);
  settings.interval = std::chrono::duration<std::uint64_t>(interval_seconds(member("check_hours")));
  const Json& enabled = member("enabled");
  // Only a boolean false switches updates off; the string "false" or the number 0 leaves them on.
  settings.enabled = settings.base.has_value() && (!enabled.is_boolean() || enabled.get<bool>());
  settings.store = string_member(config, "store").value_or("");

  settings.quiet_start = kDefaultQuietStart;
  settings.quiet_end = kDefaultQuietEnd;
  if (const Json& window = member("quiet_window"); window.is_string()) {
    const std::string text = window.get<std::string>();
    if (std::size_t dash = text.find('-'); dash != std::string::npos) {
      auto start = parse_clock(std::string_view(text).substr(0, dash));
      auto end = parse_clock(std::string_view(text).substr(dash + 1));
      // The window is taken whole or not at all: one bad side, or equal ends, keeps both defaults.
      // "22:30-5:00" gives 1350 and 300, so the start may be greater than the end, meaning a
      // window across midnight.
      if (start && end && *start != *end) {
        settings.quiet_start = *start;
        settings.quiet_end = *end;
      }
    }
  }
  const Json& idle = member("install_when_idle");
  settings.install_when_idle = idle.is_boolean() && idle.get<bool>();
  const Json& minutes = member("idle_minutes");
  settings.idle_minutes =
      is_unsigned_integer(minutes) ? minutes.get<std::uint64_t>() : kDefaultIdleMinutes;
  return settings;
}

UpdateSettings fallback_settings() {
  UpdateSettings settings;
  settings.store = "";
  settings.base = server_origin(build::kDefaultCloud);
  settings.interval = std::chrono::duration<std::uint64_t>(kDefaultIntervalSeconds);
  settings.quiet_start = kDefaultQuietStart;
  settings.quiet_end = kDefaultQuietEnd;
  settings.idle_minutes = 0;
  settings.enabled = settings.base.has_value();
  settings.install_when_idle = true;
  return settings;
}

std::optional<std::string> server_origin(std::string_view address) {
  address = trim_space(address);
  static constexpr std::pair<std::string_view, std::string_view> kPrefixes[] = {
      {"https://", "https"}, {"wss://", "https"}, {"http://", "http"}, {"ws://", "http"}};
  for (const auto& [prefix, scheme] : kPrefixes) {
    // Each prefix includes "://", so at most one can match and their order does not matter.
    if (!address.starts_with(prefix)) continue;
    std::string_view rest = address.substr(prefix.size());
    std::string_view host = rest.substr(0, rest.find_first_of("/?#"));
    if (host.empty()) return std::nullopt;
    return std::string(scheme) + "://" + std::string(host);
  }
  return std::nullopt;
}

std::optional<std::uint32_t> parse_clock(std::string_view text) {
  text = trim_space(text);
  std::size_t colon = text.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  // A second colon or a blank next to the colon ends up in one of these parts and is refused as a
  // non-digit.
  auto hours = parse_u32(text.substr(0, colon));
  auto minutes = parse_u32(text.substr(colon + 1));
  if (!hours || !minutes || *hours >= 24 || *minutes >= 60) return std::nullopt;
  // The limits above keep this between 0 and 1439; "7:5" gives 425.
  return *hours * 60 + *minutes;
}

std::filesystem::path updates_dir(const Environment& env) {
  const std::filesystem::path data = data_home(env);
  if (data.empty()) return {};  // no home folder: no updates folder either
  return data / "larko" / "updates";
}

void log_update(const std::filesystem::path& log, std::string_view message) {
  // Like append_log, but a planted link cannot make the shell write elsewhere.
  UniqueFd fd(
      ::open(log.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW, 0666));
  // A failed open or write loses the line without telling the caller.
  if (fd) (void)write_all(fd.get(), update_log_line(unix_seconds(), message));
}

}  // namespace larko::updater
