#pragma once

#include <string_view>

namespace larko {

/// Ends the process with a message on standard error (and in the shell's
/// log file while there is one: see DiagnosticFile). Used only where the
/// system's own rules call for a fatal stop (a missing main window, a failed
/// start-up step, a failing OS random generator).
[[noreturn]] void fatal(std::string_view message);

}  // namespace larko
