#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <stop_token>
#include <string>
#include <string_view>

#include "core/json.h"
#include "updater/control.h"

namespace larko::updater {

/// How long `update_now` waits for the updater thread's answer.
inline constexpr std::chrono::seconds kUpdateNowWait{15};

/// The till screen's "install now": sends an install request to the updater
/// thread and waits up to `limit` for its answer, the version about to be
/// installed. Blocks, so it runs on a worker; `stop` ends the wait at once,
/// so that the shell's end does not wait for the answer.
std::expected<std::string, std::string> update_now(Control& control,
                                                   std::chrono::milliseconds limit = kUpdateNowWait,
                                                   std::stop_token stop = {});

/// The till screen's update status: null while updates are off, else an
/// object with the ready update's `version` and `at` and the last failed
/// installation as `failed`, each only when there is one, and `updated_by`
/// ("the system's package manager") on a till that was not installed as an
/// application image (`downloads` false); null when there is none of these.
/// Reads the update files directly; never fails.
Json update_status(const Control& control, const std::filesystem::path& updates,
                   std::string_view running, bool downloads = true);

}  // namespace larko::updater
