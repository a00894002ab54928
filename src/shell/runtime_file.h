#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "core/config.h"
#include "core/env.h"
#include "core/json.h"
#include "shell/service_socket.h"

namespace larko {

/// Everything the supervisor needs to start the device agent. The shell key
/// lives only in memory: it is handed to each child through its environment
/// and to the probe as the proof key, never written anywhere.
struct AgentLaunch {
  std::filesystem::path node;           ///< the Node.js runtime beside the executable
  std::filesystem::path agent_program;  ///< resources/agent/agent.mjs
  std::filesystem::path runtime_file;   ///< agent.runtime.json in the device directory
  std::filesystem::path log;            ///< agent.log in the device directory
  std::string shell_key;                ///< 64 lowercase hexadecimal digits
  /// The till's address, handed to each agent as descriptor 3. None: the
  /// agent binds the port itself.
  std::shared_ptr<ServiceSocket> socket;
};

/// A path as text, without the four characters of a Windows verbatim prefix
/// ("\\?\" followed by a drive letter and a colon), so the agent and the
/// helpers see an ordinary drive path.
std::string plain_path_text(std::string_view path);

/// The agent's copy of the configuration: the configuration object with
/// "uiDist", "configFiles" and, unless switched off, "fingerprint" and "face"
/// set. `resource_dir` is the executable's resource directory, `executable`
/// the running shell executable; LARKO_FINGERPRINT and LARKO_FACE are read
/// from `machine`.
Json runtime_object(const DeviceConfig& config, const Machine& machine,
                    const std::filesystem::path& resource_dir,
                    const std::filesystem::path& executable);

/// The start-up preparation of the device agent: writes "agent.runtime.json"
/// into the (existing) device directory, replacing any earlier file, and
/// returns the agent's command line pieces with a new shell key. The error
/// names the file that could not be written. Ends the process with
/// "OS random generator" when no key can be made.
std::expected<AgentLaunch, std::string> prepare_agent(const DeviceConfig& config,
                                                      const Machine& machine,
                                                      const std::filesystem::path& resource_dir,
                                                      const std::filesystem::path& executable);

}  // namespace larko
