#pragma once

#include <cstdint>
#include <expected>
#include <string>

#include "core/env.h"
#include "core/files.h"
#include "core/json.h"
#include "shell/sidecar.h"

namespace larko {

/// What the setup page needs to know: the built-in cloud address, this
/// computer's name, the platform, the shell's version and where the
/// configuration will be written.
Json setup_context(const Machine& machine);

/// Checks a configuration from the setup page and writes it as the device's
/// configuration file. Refuses (and writes nothing) when one exists. The
/// caller relaunches the shell after success.
std::expected<void, std::string> setup_save(const Machine& machine, const Json& config);

/// Undoes a setup: stops the device agent for good, then moves the device
/// directory and the configuration file aside under names stamped with
/// `secs`. Nothing is deleted. The caller relaunches the shell after success.
/// `rename` is the no-replace rename the moves try first.
std::expected<void, std::string> reset_device(const Machine& machine, Sidecar& sidecar,
                                              std::uint64_t secs,
                                              NoReplaceRename rename = kernel_rename_no_replace);

}  // namespace larko
