// Fuzz target for the setup page's form: the input, read as JSON, is the
// `config` argument of setup_save, which writes the device's configuration
// file where LARKO_CONFIG points. Every run starts without that file and
// without its folder, as on a till that has not been set up.
//
// Checked on every input:
// - a refused form leaves no configuration file behind;
// - a saved one loads as the device it was saved for, on its port, and a
//   second save is refused with the "already set up" text.

#include <cstdint>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>

#include "core/config.h"
#include "core/env.h"
#include "core/fuzz/fuzz_support.h"
#include "core/json.h"
#include "shell/setup_commands.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace larko;
  using fuzz::require;
  static const fuzz::ScratchDir scratch;
  auto config = parse_json(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!config) return 0;

  // setup_save makes the missing folders on the way to the file.
  const std::filesystem::path folder = scratch / "setup";
  const std::filesystem::path path = folder / "larko" / "config.json";
  std::error_code error;
  std::filesystem::remove_all(folder, error);
  require(!error);
  MapEnvironment env{{"LARKO_CONFIG", path.string()}};
  const Machine machine{env, scratch.path()};

  auto saved = setup_save(machine, *config);
  if (!saved) {
    require(!saved.error().empty());
    require(!std::filesystem::exists(path));
    return 0;
  }

  const ConfigLoad load = load_config(machine);
  const auto* loaded = std::get_if<DeviceConfig>(&load);
  require(loaded != nullptr);
  require(loaded->device == config->at("device").get<std::string>());
  require(loaded->port == config->at("port").get<std::uint64_t>());

  auto again = setup_save(machine, *config);
  require(!again && again.error() == "this device is already set up (reset it first)");
  return 0;
}
