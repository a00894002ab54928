/*
 * Finds the device's configuration file, checks it and turns it into a DeviceConfig, and derives
 * from the same lookup where device folders and logs lie. load_config takes the path from
 * config_path, checks the text and its fields, then asks data_root for the folder that belongs to
 * that path. Nothing is kept between calls: each one reads the environment and the file system
 * again.
 */
#include "core/config.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include "core/files.h"
#include "core/xdg.h"

namespace larko {
namespace {

// Compares whole components, so "/etcetera/c.json" is not under "/etc": "/" matches, then
// "etcetera" differs from "etc". A path equal to `dir` counts as under it.
bool is_under(const std::filesystem::path& path, const std::filesystem::path& dir) {
  auto [dir_end, path_it] = std::mismatch(dir.begin(), dir.end(), path.begin(), path.end());
  return dir_end == dir.end();
}

}  // namespace

std::filesystem::path config_path(const Machine& machine) {
  if (auto path = machine.env.get("LARKO_CONFIG")) return *path;
  std::filesystem::path system = machine.system_path("/etc/larko/config.json");
  struct stat st;
  if (::stat(system.c_str(), &st) == 0) return system;
  const std::filesystem::path home = config_home(machine.env);
  if (home.empty()) return {};
  return home / "larko" / "config.json";
}

std::filesystem::path data_root(const Machine& machine, const std::filesystem::path& config) {
  // Tested before LARKO_CONFIG, so a variable that points into /etc still gets the system data
  // root and not a folder inside /etc.
  if (is_under(config, machine.system_path("/etc"))) return machine.system_path("/var/lib/larko");
  if (machine.env.get("LARKO_CONFIG")) {
    std::filesystem::path parent = config.parent_path();
    return parent.empty() ? std::filesystem::path(".") : parent;
  }
  const std::filesystem::path home = data_home(machine.env);
  if (home.empty()) return {};
  return home / "larko";
}

bool is_device_folder_name(std::string_view name) {
  if (name.empty() || name.front() == '.') return false;
  // Unsigned, because where char is signed the bytes of non-ASCII UTF-8 letters would be negative,
  // fall below 0x20 and be refused.
  for (unsigned char c : name)
    if (c == '/' || c == '\\' || c < 0x20 || c == 0x7f) return false;
  return true;
}

ConfigLoad load_config(const Machine& machine) {
  const std::filesystem::path path = config_path(machine);
  auto text = read_file(path, kMaxConfigBytes);
  if (!text) {
    // Only an absent file means a device not set up; any other read error is reported with its
    // path.
    if (text.error().code == ENOENT) return ConfigMissing{};
    return ConfigUnreadable{path.string() + ": " + text.error().text};
  }
  if (!is_valid_utf8(*text)) return ConfigUnreadable{path.string() + ": file is not UTF-8 text"};

  auto parsed = parse_json(*text, JsonLimits{kMaxConfigBytes, kMaxConfigDepth});
  if (!parsed) return ConfigUnreadable{path.string() + " is not valid JSON: " + parsed.error()};
  Json object = std::move(*parsed);

  auto device = string_member(object, "device");
  if (!device) return ConfigUnreadable{"config: \"device\" is required"};
  // The name becomes a folder that the agent's files go into and that reset
  // moves aside: it must stay one folder inside the data root.
  if (!is_device_folder_name(*device)) return ConfigUnreadable{std::string(kBadDeviceFolderName)};

  // The parser gives a number its unsigned type only when the text has no
  // sign, fraction or exponent: "-0" is a signed integer, "-0.0" a float, so
  // both are refused here. A port above 65535 would be cut to some other
  // program's port: refuse it too.
  auto port = object.find("port");
  if (port == object.end() || !port->is_number_unsigned() || port->get<std::uint64_t>() > 65535)
    return ConfigUnreadable{"config: \"port\" is required"};

  DeviceConfig config;
  config.device = *device;
  config.port = static_cast<std::uint16_t>(port->get<std::uint64_t>());
  auto kiosk = object.find("kiosk");
  // Only a boolean false turns kiosk mode off: a missing field, "no" or 0 leaves it on.
  config.kiosk = kiosk == object.end() || !kiosk->is_boolean() || kiosk->get<bool>();
  const std::filesystem::path root = data_root(machine, path);
  if (root.empty()) return ConfigUnreadable{std::string(kNoHomeFolder)};
  config.device_dir = root / config.device;

  // A `dataDir` of null or 5 is replaced, but an empty string is a string and stays.
  if (!string_member(object, "dataDir")) object["dataDir"] = config.device_dir.string() + "/data";
  if (string_member(object, "security") == "ed25519" && !string_member(object, "keysDir"))
    object["keysDir"] = config.device_dir.string() + "/keys";
  config.object = std::move(object);
  return config;
}

std::filesystem::path update_log_path(const Machine& machine, const ConfigLoad& load) {
  if (const auto* config = std::get_if<DeviceConfig>(&load)) return config->device_dir / "update.log";
  return data_root(machine, config_path(machine)) / "update.log";
}

std::filesystem::path shell_log_path(const Machine& machine, const ConfigLoad& load) {
  if (const auto* config = std::get_if<DeviceConfig>(&load))
    return config->device_dir / kShellLogName;
  // Without this check the join would give a bare "shell.log", a file in the current directory.
  const std::filesystem::path root = data_root(machine, config_path(machine));
  if (root.empty()) return {};
  return root / kShellLogName;
}

}  // namespace larko
