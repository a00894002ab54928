#pragma once

#include "core/run_mode.h"

namespace larko::fingerprint {

/// The run modes "--fingerprint-helper" and "--face-helper": runs the helper
/// on the standard streams with the reader name ("auto" when absent) and
/// the device name ("" when absent), then ends the process with status 0 at
/// once, without waiting for a capture still in progress.
[[noreturn]] void run_helper_mode(const HelperMode& mode);

}  // namespace larko::fingerprint
