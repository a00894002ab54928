// A build without a native fingerprint backend: every reader but the mock is
// the missing reader.

#include "fingerprint/native_reader.h"
#include "fingerprint/openers.h"

namespace larko::fingerprint {

std::unique_ptr<Reader> open_native_fingerprint_reader(const std::string&, const std::string&,
                                                       const Environment&) {
  return std::make_unique<MissingReader>(std::string(kNoFingerprintSupport));
}

}  // namespace larko::fingerprint
