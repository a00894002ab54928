// A build with the libfprint backend: every reader name but "mock" is a
// device that libfprint drives.

#include "core/config.h"
#include "fingerprint/libfprint_reader.h"
#include "fingerprint/native_reader.h"

namespace larko::fingerprint {
namespace {

/// Where the prints this till enrolled are kept: a folder of the device
/// directory, when the device name names one; else only in memory.
PrintStore store_for(const std::string& device, const Environment& env) {
  if (!is_device_folder_name(device)) return PrintStore::in_memory();
  const Machine machine{env};
  const std::filesystem::path root = data_root(machine, config_path(machine));
  if (root.empty()) return PrintStore::in_memory();
  return PrintStore::in_folder(root / device / "fingerprints");
}

}  // namespace

std::unique_ptr<Reader> open_native_fingerprint_reader(const std::string& reader,
                                                       const std::string& device,
                                                       const Environment& env) {
  return std::make_unique<LibfprintReader>(reader, device, store_for(device, env));
}

}  // namespace larko::fingerprint
