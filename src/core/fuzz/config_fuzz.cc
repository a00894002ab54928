// Fuzz target for the configuration loader: the input is the file that
// LARKO_CONFIG names.
//
// Checked on every input:
// - the loader answers, whatever the bytes;
// - a configuration that loads names one folder inside the data root, and
//   its object survives the trip through pretty JSON text;
// - that text, written back as the configuration file, loads as the same
//   configuration (filling in `dataDir` and `keysDir` twice changes nothing).

#include <cstdint>
#include <string_view>
#include <variant>

#include "core/config.h"
#include "core/env.h"
#include "core/fuzz/fuzz_support.h"
#include "core/json.h"

namespace larko {
namespace {

using fuzz::require;

bool same_config(const DeviceConfig& a, const DeviceConfig& b) {
  return a.device == b.device && a.device_dir == b.device_dir && a.object == b.object &&
         a.port == b.port && a.kiosk == b.kiosk;
}

}  // namespace
}  // namespace larko

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace larko;
  static const fuzz::ScratchDir scratch;
  const std::filesystem::path path = scratch / "config.json";
  MapEnvironment env{{"LARKO_CONFIG", path.string()}};
  const Machine machine{env, scratch.path()};

  fuzz::write_bytes(path, std::string_view(reinterpret_cast<const char*>(data), size));
  const ConfigLoad load = load_config(machine);
  const auto* config = std::get_if<DeviceConfig>(&load);
  if (!config) {
    if (const auto* unreadable = std::get_if<ConfigUnreadable>(&load))
      require(!unreadable->message.empty());
    return 0;
  }

  require(is_device_folder_name(config->device));
  require(config->device_dir == scratch.path() / config->device);
  require(string_member(config->object, "device") == config->device);
  require(string_member(config->object, "dataDir").has_value());

  const std::string text = to_pretty_json(config->object);
  auto reparsed = parse_json(text, JsonLimits{kMaxConfigBytes, kMaxConfigDepth});
  require(reparsed && *reparsed == config->object);

  fuzz::write_bytes(path, text);
  const ConfigLoad again = load_config(machine);
  const auto* reloaded = std::get_if<DeviceConfig>(&again);
  require(reloaded && same_config(*reloaded, *config));
  return 0;
}
