/*
 * Collects the facts the setup page shows, turns the page's answers into the device's
 * configuration file, and undoes that again. Each entry point asks config_path for the location,
 * so saving and resetting act on the same file. Saving checks the answers before it touches the
 * disk and refuses when a file exists. Resetting stops the agent first, then moves the device
 * directory, and last the configuration file, whose presence is what makes a device count as set
 * up.
 */
#include "shell/setup_commands.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>

#include "build_info.h"
#include "core/build_version.h"
#include "core/config.h"
#include "core/files.h"
#include "core/text.h"

namespace larko {
namespace {

// Any stat failure counts as absent, and so does a link whose target is gone.
bool path_exists(const std::filesystem::path& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

// An empty variable falls through to the next source. "till" stands in only when the file cannot
// be read; a file of nothing but white space gives an empty name.
std::string host_name(const Machine& machine) {
  if (auto name = machine.env.get_non_empty("COMPUTERNAME")) return *name;
  if (auto name = machine.env.get_non_empty("HOSTNAME")) return *name;
  auto text = read_file(machine.system_path("/etc/hostname"), 64 * 1024);
  if (!text) return "till";
  return std::string(trim_space(*text));
}

// ASCII only, with no dot or slash, because reset_device builds a directory name from it.
bool is_device_name(const std::string& name) {
  if (name.empty()) return false;
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

// Moves `from` to `to` without ever replacing something already at `to`:
// a second reset within the same second takes the next free name.
std::expected<void, FileError> move_aside(const std::filesystem::path& from,
                                          const std::filesystem::path& to, NoReplaceRename rename) {
  std::filesystem::path target = to;
  for (int n = 2;; ++n) {
    auto moved = move_no_replace(from, target, rename);
    if (moved) return {};
    // Tries the plain name, then -2 up to -100. Only a taken name leads to another try; other
    // errors return at once.
    if (moved.error().code != EEXIST || n > 100) return moved;
    // Built from `to`, so suffixes do not pile up. The number goes before the last dot:
    // config.reset-5.json becomes config.reset-5-2.json, but the directory t1.reset-5 becomes
    // t1-2.reset-5.
    target =
        to.parent_path() / (to.stem().string() + "-" + std::to_string(n) + to.extension().string());
  }
}

}  // namespace

Json setup_context(const Machine& machine) {
  return Json{{"default_cloud", build::kDefaultCloud},
              {"host", host_name(machine)},
              {"platform", "linux"},
              {"version", build_version()},
              {"config_path", config_path(machine).string()}};
}

std::expected<void, std::string> setup_save(const Machine& machine, const Json& config) {
  constexpr std::array<std::string_view, 5> roles = {"till", "kds", "board", "handheld", "server"};
  const std::string role = string_member(config, "role").value_or("");
  if (std::find(roles.begin(), roles.end(), role) == roles.end())
    return std::unexpected("unknown device type " + role);
  const std::string device = string_member(config, "device").value_or("");
  if (!is_device_name(device)) return std::unexpected("bad device name " + device);
  // A port above 65535 is refused like a missing one: the loader would
  // refuse the file and the till could not start until reset.
  auto port = config.find("port");
  if (port == config.end() || !is_unsigned_integer(*port) || port->get<std::uint64_t>() > 65535 ||
      !string_member(config, "store"))
    return std::unexpected(std::string("config needs a port and a store"));

  const std::filesystem::path path = config_path(machine);
  const std::string already = "this device is already set up (reset it first)";
  if (path_exists(path)) return std::unexpected(already);
  const std::filesystem::path dir = path.parent_path();
  if (auto made = create_dir_all(dir); !made)
    return std::unexpected(dir.string() + ": " + made.error().text);
  // Written whole or not at all, and never over a file that appeared since.
  if (auto written = write_new_file_atomic(path, to_pretty_json(config)); !written) {
    if (written.error().code == EEXIST) return std::unexpected(already);
    return std::unexpected(path.string() + ": " + written.error().text);
  }
  return {};
}

std::expected<void, std::string> reset_device(const Machine& machine, Sidecar& sidecar,
                                              std::uint64_t secs, NoReplaceRename rename) {
  sidecar.stop();
  const std::string stamp = std::to_string(secs);
  ConfigLoad load = load_config(machine);
  // Only a configuration that loads names the device directory; otherwise just the file is moved.
  // A directory that fails to move does not fail the reset.
  if (auto* config = std::get_if<DeviceConfig>(&load)) {
    struct stat st;
    if (::stat(config->device_dir.c_str(), &st) == 0) {
      (void)move_aside(config->device_dir,
                       config->device_dir.parent_path() / (config->device + ".reset-" + stamp),
                       rename);
    }
  }
  const std::filesystem::path path = config_path(machine);
  if (path_exists(path)) {
    if (auto moved =
            move_aside(path, path.parent_path() / ("config.reset-" + stamp + ".json"), rename);
        !moved)
      return std::unexpected(path.string() + ": " + moved.error().text);
  }
  return {};
}

}  // namespace larko
