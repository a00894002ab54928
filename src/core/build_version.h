#pragma once

#include <string_view>

namespace larko {

/// The version this program was built as (the build setting LARKO_VERSION),
/// empty when it was built without one. Defined in one small generated
/// source that only the final programs link, like the update key, so that a
/// test can link the same objects as another version.
std::string_view build_version();

}  // namespace larko
