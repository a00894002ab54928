#pragma once

#include <string_view>

namespace larko::fingerprint {

/// True when `bytes` has the shape of a print that libfprint 2 serialised:
/// the "FP3" mark, then its record in GLib's serialised form, exactly
/// normal, with print data of a kind that libfprint reads itself (minutiae)
/// or hands to its driver (raw data). Templates reach the helper from
/// outside, and libfprint's own reading stops the process on some malformed
/// ones: only what passes here is handed to it.
bool looks_like_serialised_print(std::string_view bytes);

}  // namespace larko::fingerprint
