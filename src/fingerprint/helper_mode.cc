#include "fingerprint/helper_mode.h"

#include <unistd.h>

#include <cstdio>

#include "core/env.h"
#include "fingerprint/helper.h"
#include "fingerprint/openers.h"

namespace larko::fingerprint {

void run_helper_mode(const HelperMode& mode) {
  static const ProcessEnvironment env;
  ReaderOpener opener;
  if (mode.kind == HelperMode::Kind::kFace) {
    opener = [](const std::string& reader, const std::string& device) {
      return open_face_reader(reader, device, env);
    };
  } else {
    opener = [](const std::string& reader, const std::string& device) {
      return open_fingerprint_reader(reader, device, env);
    };
  }
  run_helper(opener, mode.reader.value_or("auto"), mode.device.value_or(""));
  // The reader thread may still wait for a finger; the exchange is over, so
  // end here instead of joining it or running exit handlers around it.
  std::fflush(nullptr);
  ::_exit(0);
}

}  // namespace larko::fingerprint
