#include "fingerprint/print_check.h"

#include <glib.h>

#include "core/glib_ptr.h"

namespace larko::fingerprint {
namespace {

// libfprint 2's serialised print: a mark, then one record of (print kind,
// driver, device id, kept on the device, finger, user name, description,
// enrolment day, more data, print data).
constexpr std::string_view kMark = "FP3";
constexpr const char* kRecordType = "(issbymsmsia{sv}v)";
// The print kinds: raw data for the driver, or minutiae, which libfprint
// reads as a list of (x, y, angle) arrays, one list per capture.
constexpr gint32 kRawPrint = 1;
constexpr gint32 kMinutiaePrint = 2;
constexpr const char* kMinutiaeType = "(a(aiaiai))";
// Fingers are numbered from 0 (unknown) to 10 (right little finger).
constexpr guint8 kLastFinger = 10;
// The enrolment day as libfprint writes it when there is none.
constexpr gint32 kNoDay = G_MININT32;

bool minutiae_are_whole(GVariant* data) {
  if (!g_variant_is_of_type(data, G_VARIANT_TYPE(kMinutiaeType))) return false;
  GUniquePtr<GVariant> captures(g_variant_get_child_value(data, 0));
  const gsize count = g_variant_n_children(captures.get());
  for (gsize i = 0; i < count; ++i) {
    GUniquePtr<GVariant> capture(g_variant_get_child_value(captures.get(), i));
    GUniquePtr<GVariant> x(g_variant_get_child_value(capture.get(), 0));
    GUniquePtr<GVariant> y(g_variant_get_child_value(capture.get(), 1));
    GUniquePtr<GVariant> angle(g_variant_get_child_value(capture.get(), 2));
    const gsize points = g_variant_n_children(x.get());
    if (g_variant_n_children(y.get()) != points || g_variant_n_children(angle.get()) != points)
      return false;
  }
  return true;
}

}  // namespace

bool looks_like_serialised_print(std::string_view bytes) {
  if (!bytes.starts_with(kMark) || bytes.size() == kMark.size()) return false;
  // A copy: GLib reads serialised data only from suitably aligned memory.
  GUniquePtr<GBytes> record(g_bytes_new(bytes.data() + kMark.size(), bytes.size() - kMark.size()));
  GUniquePtr<GVariant> print(g_variant_ref_sink(
      g_variant_new_from_bytes(G_VARIANT_TYPE(kRecordType), record.get(), FALSE)));
  // Not normal: some member would be read as a default that was never written.
  if (!g_variant_is_normal_form(print.get())) return false;
  // libfprint turns the day into a date, which GLib refuses loudly unless it
  // is a real day or the mark for none.
  GUniquePtr<GVariant> day(g_variant_get_child_value(print.get(), 7));
  const gint32 julian = g_variant_get_int32(day.get());
  if (julian != kNoDay && (julian <= 0 || !g_date_valid_julian(static_cast<guint32>(julian))))
    return false;
  GUniquePtr<GVariant> finger(g_variant_get_child_value(print.get(), 4));
  if (g_variant_get_byte(finger.get()) > kLastFinger) return false;
  GUniquePtr<GVariant> kind(g_variant_get_child_value(print.get(), 0));
  GUniquePtr<GVariant> boxed(g_variant_get_child_value(print.get(), 9));
  GUniquePtr<GVariant> data(g_variant_get_variant(boxed.get()));
  switch (g_variant_get_int32(kind.get())) {
    case kRawPrint:
      // The driver's own data, which libfprint takes out of a container.
      return g_variant_is_container(data.get()) && g_variant_n_children(data.get()) > 0;
    case kMinutiaePrint:
      return minutiae_are_whole(data.get());
    default:
      return false;
  }
}

}  // namespace larko::fingerprint
