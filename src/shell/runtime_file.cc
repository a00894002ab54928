/*
 * Turns the device configuration and the machine's environment into what is needed to start the
 * agent. The configuration object is copied, the shell's own members are laid over the copy, and
 * the result is written to the device directory before the launch data is handed back. A failed
 * write ends the preparation with no launch data.
 */
#include "shell/runtime_file.h"

#include "core/crypto.h"
#include "core/files.h"

namespace larko {
namespace {

// "auto" unless the environment or the configuration says otherwise; the
// variable wins over the file.
std::string reader_setting(const Machine& machine, const Json& object, std::string_view variable,
                           std::string_view member) {
  // A variable that is set but empty still wins here and yields an empty setting, not "auto".
  if (auto value = machine.env.get(variable)) return *value;
  if (auto value = string_member(object, member)) return *value;
  return "auto";
}

}  // namespace

std::string plain_path_text(std::string_view path) {
  // In `\\?\C:\x` the drive letter is at index 4 and the colon at index 5, so six characters are
  // the least that can match. `\\?\UNC\server` has an N at index 5 and stays whole.
  if (path.size() >= 6 && path.starts_with("\\\\?\\") && path[5] == ':')
    return std::string(path.substr(4));
  return std::string(path);
}

Json runtime_object(const DeviceConfig& config, const Machine& machine,
                    const std::filesystem::path& resource_dir,
                    const std::filesystem::path& executable) {
  // Works on a copy, so `config.object` keeps its own values; anything but an object is replaced
  // by an empty one.
  Json runtime = config.object.is_object() ? config.object : Json::object();
  const std::string resources = plain_path_text(resource_dir.string());
  runtime["uiDist"] = (std::filesystem::path(resources) / "resources" / "pos").string();
  runtime["configFiles"] = Json::array({config_path(machine).string()});

  const std::string helper = plain_path_text(executable.string());
  struct Reader {
    std::string_view variable, member, key, flag;
  };
  for (const Reader& reader : {
           Reader{"LARKO_FINGERPRINT", "fingerprint_reader", "fingerprint", "--fingerprint-helper"},
           Reader{"LARKO_FACE", "face_reader", "face", "--face-helper"},
       }) {
    std::string setting = reader_setting(machine, config.object, reader.variable, reader.member);
    // Switched off: a member of that name in the configuration stays as it was.
    if (setting == "off") continue;
    // The helper is the shell executable itself, told by the flag which reader to serve. This
    // replaces a configured member of the same name.
    runtime[std::string(reader.key)] = Json{
        {"helper", helper},
        {"args", Json::array({std::string(reader.flag), setting, config.device})},
    };
  }
  return runtime;
}

std::expected<AgentLaunch, std::string> prepare_agent(const DeviceConfig& config,
                                                      const Machine& machine,
                                                      const std::filesystem::path& resource_dir,
                                                      const std::filesystem::path& executable) {
  const std::filesystem::path resources(plain_path_text(resource_dir.string()));
  AgentLaunch launch;
  launch.agent_program = resources / "resources" / "agent" / "agent.mjs";
  launch.runtime_file = config.device_dir / "agent.runtime.json";

  const Json runtime = runtime_object(config, machine, resource_dir, executable);
  if (auto written = write_file_atomic(launch.runtime_file, to_pretty_json(runtime)); !written)
    return std::unexpected(launch.runtime_file.string() + ": " + written.error().text);

  std::filesystem::path exe_dir(plain_path_text(executable.parent_path().string()));
  // "./node", never a bare name that a PATH search could resolve elsewhere.
  if (exe_dir.empty()) exe_dir = ".";
  launch.node = exe_dir / "node";
  launch.log = config.device_dir / "agent.log";
  // 32 random bytes give 64 hexadecimal digits. The key is made after the file was written and is
  // not part of it.
  launch.shell_key = random_hex(32);
  return launch;
}

}  // namespace larko
