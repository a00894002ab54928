#pragma once

#include <span>

namespace larko {

/// The application icon: a 256 x 256 RGBA PNG image, carried in the shell
/// (made from data/icons/larko-till.svg).
std::span<const unsigned char> till_icon_png();

}  // namespace larko
