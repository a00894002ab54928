#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "core/env.h"
#include "fingerprint/reader.h"

namespace larko::fingerprint {

/// Why the fingerprint helper has no reader in a build without a native
/// fingerprint backend.
inline constexpr std::string_view kNoFingerprintSupport =
    "This till app was built without fingerprint support (Linux: build with --features libfprint)";
/// Why the face helper has no reader: the shell carries no camera backend.
inline constexpr std::string_view kNoFaceSupport =
    "This till app was built without face support (build with --features face-camera)";

/// The fingerprint helper's reader. Exactly "mock" gives a `MockReader` whose
/// automatic finger is `LARKO_FP_MOCK_FINGER` in `env`, read now; any other
/// name gives the native reader of this build (open_native_fingerprint_reader),
/// which is handed the device name.
std::unique_ptr<Reader> open_fingerprint_reader(const std::string& reader,
                                                const std::string& device, const Environment& env);

/// The face helper's reader: exactly "mock" gives a `MockReader` with
/// `LARKO_FACE_MOCK`; any other name the missing reader with the face reason.
/// The device name is not used.
std::unique_ptr<Reader> open_face_reader(const std::string& reader, const std::string& device,
                                         const Environment& env);

}  // namespace larko::fingerprint
