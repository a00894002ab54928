#pragma once

#include <atomic>
#include <expected>
#include <functional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

// The reader access rule: the USB fingerprint reader (vendor 05ba, product
// 000a) can be opened by the signed-in desktop user only once a udev rule
// grants it. `fingerprint_allow` asks an administrator for the password
// through pkexec and installs that rule.

namespace larko::fingerprint {

/// The script pkexec runs as root: writes the rule file, makes udev reload
/// its rules and apply them to the reader. Five lines, 421 characters.
extern const std::string_view kAccessRuleScript;

struct AllowOptions {
  /// Where pkexec is looked for, in order; the first path whose status can
  /// be read is used. Tests point these at fakes.
  std::vector<std::string> pkexec_candidates = {"/usr/bin/pkexec", "/bin/pkexec"};
  /// Ends the wait while the password box is open, and the request, so
  /// that a closing till does not wait for someone to answer it.
  std::stop_token stop;
};

/// The answer when the till closed while the password box was open.
inline constexpr char kAllowClosing[] = "The till app is closing, so the reader was not allowed.";

/// Installs the reader's udev rule through pkexec and waits for it, password
/// dialog included, so it blocks: run it off the thread that serves the
/// window. Safe to call from several threads; each call runs its own child.
/// Gives a text for the person at the till either way: success, or why not.
std::expected<std::string, std::string> fingerprint_allow(const AllowOptions& options = {});

/// The answer to `fingerprint_allow` while an earlier call still waits.
inline constexpr char kAllowBusy[] =
    "The reader is already being allowed. Finish the password box that is open first.";

/// Lets one `fingerprint_allow` run at a time: a call while another runs
/// answers kAllowBusy at once and starts nothing, so prompts never stack up
/// on the till.
class AllowGate {
 public:
  std::expected<std::string, std::string> run(const AllowOptions& options = {});

 private:
  std::atomic<bool> busy_{false};
};

}  // namespace larko::fingerprint
