#pragma once

#include <string_view>

namespace larko::updater {

/// The minisign public key (base64 of the key file) that releases must be
/// signed with; empty trusts no release. Defined in one small generated
/// source that only the final programs link, so the key is chosen at link
/// time: the build setting LARKO_UPDATE_PUBLIC_KEY for the shipped programs,
/// a throwaway key for the end-to-end test's own shell module.
std::string_view built_in_update_key();

}  // namespace larko::updater
