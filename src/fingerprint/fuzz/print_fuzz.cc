// libFuzzer target for templates that reach the libfprint backend from
// outside: whatever the print check lets through, libfprint must read (and
// write back) without stopping the process. Seeds: fuzz/print_corpus.

#include <fprint.h>

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fingerprint/print_check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  if (!larko::fingerprint::looks_like_serialised_print(bytes)) return 0;
  GError* error = nullptr;
  FpPrint* print = fp_print_deserialize(data, size, &error);
  if (print) {
    if (g_object_is_floating(print)) g_object_ref_sink(print);
    guchar* out = nullptr;
    gsize length = 0;
    GError* written = nullptr;
    if (fp_print_serialize(print, &out, &length, &written)) g_free(out);
    if (written) g_error_free(written);
    g_object_unref(print);
  }
  if (error) g_error_free(error);
  return 0;
}
