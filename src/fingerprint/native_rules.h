#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

// What the native fingerprint backend decides without touching a device:
// which of the listed devices a reader name picks, and the texts the person
// at the till reads when a reader cannot be used or a capture is refused.

namespace larko::fingerprint {

/// Why the native backend has no reader: nothing usable is plugged in (or
/// nothing that the reader name asks for).
inline constexpr std::string_view kNoReaderConnected =
    "No fingerprint reader is connected to this till";
/// Why there is no reader when the reader library is not installed; the
/// loader's reason follows.
inline constexpr std::string_view kNoReaderLibrary =
    "The fingerprint reader library can't be loaded: ";
/// Why a capture ended: the reader went away in the middle of it.
inline constexpr std::string_view kReaderUnplugged = "The fingerprint reader was unplugged";

/// One device as the reader library lists it.
struct DeviceListing {
  std::string driver;     ///< the driver's id, for example "uru4000"
  std::string device_id;  ///< the device's own id among that driver's devices
};

/// The device a helper uses: with the reader name "auto" any listed device,
/// otherwise one whose driver id or device id equals the name exactly. Among
/// several such devices, the one whose device id equals `device` when there
/// is one, else the first listed. Nothing when none qualifies.
std::optional<std::size_t> choose_device(std::span<const DeviceListing> devices,
                                         std::string_view reader, std::string_view device);

/// Why a device that is there could not be opened.
enum class OpenFailure {
  kPermission,  ///< the system refused this user access to the device
  kBusy,        ///< another program holds the device
  kOther,
};

/// The status error of a reader that is plugged in but cannot be opened.
/// Names the reader (`model`); a refused permission asks for the reader
/// access rule; any other failure while the system's fingerprint service
/// runs is put down to that service, which claims readers for itself;
/// anything else carries the library's own `detail`.
std::string open_failure_text(std::string_view model, OpenFailure failure, bool service_running,
                              std::string_view detail);

/// The text for a capture the reader refused, by the library's retry kind
/// (0 general, 1 swipe too short, 2 finger not centred, 3 finger to be
/// lifted); an unknown kind reads as a general one.
std::string_view retry_text(int retry_kind);

/// True when a process of the system's fingerprint service ("fprintd") runs,
/// as far as `proc`, a process file system, shows. Reads process names only,
/// so it never waits on the service itself.
bool fingerprint_service_running(const std::filesystem::path& proc = "/proc");

}  // namespace larko::fingerprint
