// The verification the updater does, alone in a small program, so that the
// benchmark times verification beside `minisign -V` and not the start of a
// program that links the HTTP and TLS libraries (about 17 ms of ours):
//   update_verify FILE SIGNATURE_B64_FILE KEY_B64_FILE VERSION
// Exits 0 when the release verifies.
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

#include "updater/minisign.h"
#include "updater/records.h"

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: %s FILE SIGNATURE KEY VERSION\n", argv[0]);
    return 2;
  }
  std::ifstream sig(argv[2]), key(argv[3]);
  const std::string signature((std::istreambuf_iterator<char>(sig)), {});
  const std::string key_text((std::istreambuf_iterator<char>(key)), {});
  auto verified = larko::updater::verify_release({argv[1], std::nullopt}, signature, key_text,
                                                 argv[4], larko::updater::release_file_name(argv[4]));
  if (!verified) std::fprintf(stderr, "%s\n", verified.error().c_str());
  return verified ? 0 : 1;
}
