#pragma once

#include <fprint.h>

#include <expected>
#include <string>

// libfprint 2 and the libraries it pulls in (USB, udev, NSS) take a few
// milliseconds to load, which every helper start would pay before its ready
// line. So the executable does not link it: the backend loads it when it
// first looks for a reader, and calls it through this table, whose entries
// have the exact types of the header's declarations.

namespace larko::fingerprint {

#define LARKO_LIBFPRINT_FUNCTIONS(X) \
  X(fp_context_new)                  \
  X(fp_context_get_devices)          \
  X(fp_device_error_quark)           \
  X(fp_device_retry_quark)           \
  X(fp_device_get_driver)            \
  X(fp_device_get_device_id)         \
  X(fp_device_get_name)              \
  X(fp_device_get_nr_enroll_stages)  \
  X(fp_device_has_feature)           \
  X(fp_device_open)                  \
  X(fp_device_open_finish)           \
  X(fp_device_close)                 \
  X(fp_device_close_finish)          \
  X(fp_device_enroll)                \
  X(fp_device_enroll_finish)         \
  X(fp_device_verify)                \
  X(fp_device_verify_finish)         \
  X(fp_device_identify)              \
  X(fp_device_identify_finish)       \
  X(fp_device_delete_print)          \
  X(fp_device_delete_print_finish)   \
  X(fp_print_new)                    \
  X(fp_print_set_enroll_date)        \
  X(fp_print_serialize)              \
  X(fp_print_deserialize)            \
  X(fp_print_compatible)             \
  X(fp_print_equal)                  \
  X(fp_print_get_device_stored)

/// The libfprint functions the backend calls.
struct LibfprintApi {
#define LARKO_LIBFPRINT_ENTRY(name) decltype(&::name) name = nullptr;
  LARKO_LIBFPRINT_FUNCTIONS(LARKO_LIBFPRINT_ENTRY)
#undef LARKO_LIBFPRINT_ENTRY
};

/// The library file the backend loads: libfprint 2's run-time name.
inline constexpr const char* kLibfprintFile = "libfprint-2.so.2";

/// Loads libfprint and finds every function of the table; the error is the
/// loader's text. The library stays loaded for the life of the process: it
/// registers types with GLib and may run threads of its own, neither of
/// which can be undone.
std::expected<LibfprintApi, std::string> load_libfprint();

}  // namespace larko::fingerprint
