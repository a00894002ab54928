#include "fingerprint/openers.h"

#include "fingerprint/mock_reader.h"

namespace larko::fingerprint {
namespace {

std::unique_ptr<Reader> open_reader(const std::string& reader, std::string_view mock_variable,
                                    std::string_view missing_reason, const Environment& env) {
  if (reader == "mock") return std::make_unique<MockReader>(env.get(mock_variable));
  return std::make_unique<MissingReader>(std::string(missing_reason));
}

}  // namespace

std::unique_ptr<Reader> open_fingerprint_reader(const std::string& reader, const std::string&,
                                                const Environment& env) {
  return open_reader(reader, "LARKO_FP_MOCK_FINGER", kNoFingerprintSupport, env);
}

std::unique_ptr<Reader> open_face_reader(const std::string& reader, const std::string&,
                                         const Environment& env) {
  return open_reader(reader, "LARKO_FACE_MOCK", kNoFaceSupport, env);
}

}  // namespace larko::fingerprint
