#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "shell/sidecar.h"
#include "shell/window_shell.h"

namespace larko {

/// The refusal a guarded command gets from a page that is not trusted.
inline constexpr char kUntrustedScreen[] =
    "This screen did not come from this till's own service. Restart the till app.";

/// The navigation watcher: the main window starts loading `target`.
/// Remembers which proven generation the navigation aimed at.
void on_navigation_started(Sidecar& sidecar, std::string_view label, std::string_view target);

/// The navigation watcher: the main window finished loading `url`. The page
/// becomes trusted only when it is the own service and the generation that
/// was accepted when the navigation began is still the accepted one.
void on_load_finished(Sidecar& sidecar, std::string_view label, std::string_view url);

/// True for the commands only the proven till screen may run.
bool is_guarded_command(std::string_view command);

/// The command guard: nothing when the call may go on, else the refusal.
std::optional<std::string> guard_command(Sidecar& sidecar, const CommandCall& call);

}  // namespace larko
