/*
 * Picks a device from a listing, words the messages for a reader that won't open or a capture that
 * was refused, and looks for the fingerprint service in a process file system. The functions share
 * no state and don't call one another: the failure text takes the service's state as a flag
 * instead of looking it up.
 */
#include "fingerprint/native_rules.h"

#include <system_error>

#include "core/files.h"

namespace larko::fingerprint {

std::optional<std::size_t> choose_device(std::span<const DeviceListing> devices,
                                         std::string_view reader, std::string_view device) {
  std::optional<std::size_t> first;
  for (std::size_t i = 0; i < devices.size(); ++i) {
    const DeviceListing& listed = devices[i];
    if (reader != "auto" && listed.driver != reader && listed.device_id != reader) continue;
    // An exact device id ends the search even when `first` is already set: among "uru4000" devices
    // "0" and "3", asking for "3" skips past the earlier match.
    if (!device.empty() && listed.device_id == device) return i;
    if (!first) first = i;
  }
  return first;
}

std::string open_failure_text(std::string_view model, OpenFailure failure, bool service_running,
                              std::string_view detail) {
  std::string text = "The fingerprint reader \"" + std::string(model) + "\" can't be opened: ";
  // Tested before `service_running`, so a refused permission asks for the access rule even while
  // the service runs.
  if (failure == OpenFailure::kPermission) {
    return text +
           "this till needs the reader access rule (Allow fingerprint reader), then unplug the "
           "reader and plug it back in";
  }
  // Comes before the busy test, so a busy reader is put down to the service whenever that runs.
  if (service_running) return text + "the system's fingerprint service is using the reader";
  if (failure == OpenFailure::kBusy) return text + "another program is using it";
  return text + std::string(detail);
}

std::string_view retry_text(int retry_kind) {
  switch (retry_kind) {
    case 1:
      return "Swipe was too short, try again";
    case 2:
      return "Centre your finger on the reader";
    case 3:
      return "Lift your finger off the reader, then try again";
    default:
      return "The reader couldn't read the finger, try again";
  }
}

bool fingerprint_service_running(const std::filesystem::path& proc) {
  std::error_code error;
  std::filesystem::directory_iterator it(proc, error);
  if (error) return false;
  for (const std::filesystem::directory_iterator end; it != end; it.increment(error)) {
    if (error) return false;
    const std::string name = it->path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    // A process that ends while we look has no name to read: not the service.
    auto comm = read_file(it->path() / "comm", 64);
    // The kernel ends the name with a line feed. The whole text is compared, so "fprintd-verify"
    // doesn't count.
    if (comm && (*comm == "fprintd\n" || *comm == "fprintd")) return true;
  }
  return false;
}

}  // namespace larko::fingerprint
