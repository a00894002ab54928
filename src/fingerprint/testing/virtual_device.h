#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string_view>

namespace larko::fingerprint::testing {

/// Sends one command to libfprint's virtual device listening at `socket`
/// (the path in FP_VIRTUAL_DEVICE or FP_VIRTUAL_DEVICE_STORAGE) the way it
/// takes them: one connection per command, the text without a line feed.
/// Returns once the device has read it and closed the connection, which it
/// does only while the helper runs libfprint's events (during a request), so
/// that the next command cannot push this one out.
::testing::AssertionResult send_virtual_command(
    const std::filesystem::path& socket, std::string_view command,
    std::chrono::milliseconds timeout = std::chrono::seconds(10));

}  // namespace larko::fingerprint::testing
