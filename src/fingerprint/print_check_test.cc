/*
 * Checks the print filter against libfprint itself. Prints come from corpus files or are built
 * here with GLib. Each goes through the filter, and those expected to pass are then deserialised
 * by libfprint, whose driver name must match the table.
 */
#include "fingerprint/print_check.h"

#include <fprint.h>
#include <gtest/gtest.h>

#include <string>

#include "core/files.h"
#include "core/glib_ptr.h"

namespace larko::fingerprint {
namespace {

/// How libfprint writes a print without an enrolment day.
constexpr gint32 kNoDay = G_MININT32;

/// A print as libfprint writes it, with its kind, data, day and finger of the
/// test's choosing: "FP3", then the record in GLib's serialised form.
std::string print_with(gint32 kind, const char* data_text, gint32 day = kNoDay, guint8 finger = 0) {
  // With no type given, the parser infers it from the text. That is why the empty array in the
  // table is written "@as []": a bare "[]" has no element type to infer.
  GUniquePtr<GVariant> data(
      g_variant_ref_sink(g_variant_parse(nullptr, data_text, nullptr, nullptr, nullptr)));
  EXPECT_TRUE(data) << data_text;
  if (!data) return {};
  // `data` is no longer floating, so the record takes a reference of its own and both owners
  // release theirs. The null arguments stand for absent strings and an empty dictionary.
  GUniquePtr<GVariant> record(
      g_variant_ref_sink(g_variant_new("(issbymsmsia{sv}v)", kind, "virtual_image", "0", FALSE,
                                       finger, nullptr, nullptr, day, nullptr, data.get())));
  // Built from pointer and size because the serialised record contains zero bytes, which would end
  // a C string early.
  return "FP3" + std::string(static_cast<const char*>(g_variant_get_data(record.get())),
                             g_variant_get_size(record.get()));
}

// Reads one corpus file of at most 1 MiB. A file that can't be read records a test failure and
// gives an empty string; a fatal assertion isn't possible in a function that returns a value.
std::string seed(const char* name) {
  auto bytes = read_file(std::filesystem::path(LARKO_PRINT_CORPUS) / name, 1 << 20);
  EXPECT_TRUE(bytes) << name;
  return bytes ? *bytes : std::string();
}

/// What libfprint makes of bytes the check let through.
std::string driver_read_by_libfprint(const std::string& bytes) {
  GError* raw = nullptr;
  FpPrint* print =
      fp_print_deserialize(reinterpret_cast<const guchar*>(bytes.data()), bytes.size(), &raw);
  // Takes ownership right after the call, so the error is freed on both the failing and the
  // succeeding path.
  GUniquePtr<GError> error(raw);
  if (!print) return "not read: " + std::string(error ? error->message : "");
  // A new object may carry a floating reference. Sinking it makes it a real one, which `adopt`
  // then takes over without adding another; an extra reference would leak the print.
  if (g_object_is_floating(print)) g_object_ref_sink(print);
  GRefPtr<FpPrint> owned = GRefPtr<FpPrint>::adopt(print);
  return fp_print_get_driver(owned.get());
}

// The first seven cases must pass and be read back by libfprint; the rest must be refused. Near
// misses mark the limits: finger 10 passes and 11 doesn't, and an empty capture list passes while
// an empty tuple doesn't.
TEST(PrintCheck, LetsThroughWhatLibfprintWroteAndNothingThatStopsIt) {
  const std::string device = seed("virtual-device");
  struct Case {
    const char* what;
    std::string bytes;
    const char* driver;  ///< the driver libfprint reads back; null: refused
  } cases[] = {
      {"a virtual device's print", device, "virtual_device"},
      {"a print kept on the device", seed("virtual-device-storage"), "virtual_device_storage"},
      {"minutiae", seed("minutiae"), "virtual_image"},
      {"raw data made here", print_with(1, "<'finger'>"), "virtual_image"},
      {"minutiae made here", print_with(2, "([([1, 2], [3, 4], [5, 6])],)"), "virtual_image"},
      {"no captures", print_with(2, "(@a(aiaiai) [],)"), "virtual_image"},
      {"the right little finger", print_with(1, "<'finger'>", 2460000, 10), "virtual_image"},
      // Each of these stops the process inside libfprint's reading.
      {"the mark alone", "FP3", nullptr},
      {"two bytes", "\xfb\xff", nullptr},
      {"raw data that is no container", print_with(1, "'finger'"), nullptr},
      {"minutiae without their list", print_with(2, "()"), nullptr},
      {"raw data in an empty container", print_with(1, "@as []"), nullptr},
      // Not libfprint's, or not whole.
      {"nothing", "", nullptr},
      {"a mock template", "mock1:a", nullptr},
      {"an older mark", "FP2" + device.substr(3), nullptr},
      {"cut short", device.substr(0, device.size() - 1), nullptr},
      {"a byte more", device + "x", nullptr},
      {"an unknown kind", print_with(3, "<'finger'>"), nullptr},
      {"a day that is no day", print_with(1, "<'finger'>", 0), nullptr},
      {"a finger that is no finger", print_with(1, "<'finger'>", kNoDay, 11), nullptr},
      {"minutiae of unequal lengths", print_with(2, "([([1, 2], [3], [5, 6])],)"), nullptr},
      {"minutiae of another type", print_with(2, "([([1, 2], [3, 4])],)"), nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(looks_like_serialised_print(c.bytes), c.driver != nullptr);
    // Refused bytes must not reach libfprint, since some of them would end the whole test process.
    if (c.driver) {
      EXPECT_EQ(driver_read_by_libfprint(c.bytes), c.driver);
    }
  }
}

}  // namespace
}  // namespace larko::fingerprint
