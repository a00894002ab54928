#pragma once

#include <memory>
#include <string>

#include "core/env.h"
#include "fingerprint/reader.h"

namespace larko::fingerprint {

/// The fingerprint reader for any reader name but "mock": the native backend
/// this build carries (native_reader_*.cc), or the missing reader with
/// `kNoFingerprintSupport` in a build without one. Returns at once: a
/// backend looks for its device when the first request comes, so that the
/// helper's ready line never waits for it.
std::unique_ptr<Reader> open_native_fingerprint_reader(const std::string& reader,
                                                       const std::string& device,
                                                       const Environment& env);

}  // namespace larko::fingerprint
