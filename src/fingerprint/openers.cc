/*
 * Chooses the reader backend by name: a mock for "mock", otherwise the build's native reader for
 * fingerprints and a missing reader for faces.
 */
#include "fingerprint/openers.h"

#include "fingerprint/mock_reader.h"
#include "fingerprint/native_reader.h"

namespace larko::fingerprint {

std::unique_ptr<Reader> open_fingerprint_reader(const std::string& reader,
                                                const std::string& device, const Environment& env) {
  // The comparison is case-sensitive, so "Mock" goes on to the native backend.
  if (reader == "mock") return std::make_unique<MockReader>(env.get("LARKO_FP_MOCK_FINGER"));
  return open_native_fingerprint_reader(reader, device, env);
}

std::unique_ptr<Reader> open_face_reader(const std::string& reader, const std::string&,
                                         const Environment& env) {
  if (reader == "mock") return std::make_unique<MockReader>(env.get("LARKO_FACE_MOCK"));
  return std::make_unique<MissingReader>(std::string(kNoFaceSupport));
}

}  // namespace larko::fingerprint
